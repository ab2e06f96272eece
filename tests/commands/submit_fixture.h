// A signed-in application for the submission commands' tests: the fake platform with its submit
// endpoint, a workspace ready for its account (saved credentials: the first call logs in by
// itself), and AppState's poll pace on a clock that moves only when the poll waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "app_service/alphas/alpha_submissions.h"
#include "app_state/app_state.h"
#include "fakes/fake_brain_server.h"
#include "fakes/fake_brain_submissions.h"
#include "support/fake_app.h"
#include "wqb/session/config.h"

namespace signalyard::testing {

inline constexpr const char* kSubmitUsername = "ana@example.com";
inline constexpr const char* kSubmitPassword = "s3cret-pw";
inline constexpr const char* kSubmitUserId = "AB12345";

struct SubmitPlatform {
  fakes::FakeBrainServer brain;
  std::shared_ptr<fakes::FakeBrainSubmissions> submissions =
      fakes::install_fake_brain_submissions(brain);
  FakeApp app;
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>();
  // What the submission commands wait by; tests may replace its clock and wait.
  app_service::alphas::AlphaSubmitPolling& polling = state->alpha_submit_polling;

  std::mutex clock_mutex;  // the default wait may run on a command's own thread
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::chrono::milliseconds> pauses;

  SubmitPlatform() {
    brain.add_account(
        {.username = kSubmitUsername, .password = kSubmitPassword, .user_id = kSubmitUserId});
    state->brain_api_config =
        wqb::session::make_brain_api_config(brain.base_url(), "https://web.example.test");
    state->brain_session_manager->state.credentials =
        wqb::session::BrainCredentials{kSubmitUsername, kSubmitPassword};
    state->workspace_user_id->set("ab12345");
    polling.clock = [this] {
      std::lock_guard lock(clock_mutex);
      return clock;
    };
    polling.wait = [this](std::chrono::milliseconds pause) {
      std::lock_guard lock(clock_mutex);
      pauses.push_back(pause);
      clock += pause;
      return true;
    };
  }

  // The poll sleeps for real, on its command's stop token.
  void use_real_clock() {
    polling.clock = {};
    polling.wait = {};
  }

  std::size_t posts() const { return brain.count("POST", "/alphas/{id}/submit"); }
  std::size_t gets() const { return brain.count("GET", "/alphas/{id}/submit"); }
  std::size_t logins() const { return brain.count("POST", "/authentication"); }
};

}  // namespace signalyard::testing
