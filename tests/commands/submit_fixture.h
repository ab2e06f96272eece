// A signed-in application for the submission commands' tests: the fake platform with its submit
// endpoint, a workspace ready for its account (saved credentials: the first call logs in by
// itself), AppState's poll pace on a clock that moves only when the poll waits, and the
// dispatcher that runs the commands as the page calls them.
//
//   SubmitPlatform app;
//   app.submissions->add_alpha("A1", fakes::FakeVerdict::kPass, /*pending=*/3);
//   app.call("brain_submit_alpha", {{"alphaId", "A1"}});  // {"alphaId":"A1",...} or "error: ..."
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_service/submission/alpha_submit.h"
#include "app_state/app_state.h"
#include "common/json/writer.h"
#include "common/task_runtime.h"
#include "fakes/fake_brain_server.h"
#include "fakes/fake_brain_submissions.h"
#include "lib/dispatcher.h"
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

  common::TaskRuntime runtime;
  lib::Dispatcher dispatcher{app, runtime, state};

  SubmitPlatform() {
    lib::register_commands(dispatcher);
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

  ~SubmitPlatform() { runtime.shutdown(std::chrono::seconds(10)); }

  // Hands a command to the dispatcher; the future holds its reply.
  std::future<shell::Reply> start(const std::string& name, const nlohmann::json& args) {
    auto reply = std::make_shared<std::promise<shell::Reply>>();
    lib::Invocation invocation;
    invocation.name = name;
    invocation.args = args;
    invocation.reply = [reply](shell::Reply out) { reply->set_value(std::move(out)); };
    EXPECT_TRUE(dispatcher.invoke(std::move(invocation))) << name;
    return reply->get_future();
  }

  // The reply as text: the result's JSON, or "error: " and the error object the page receives
  // (or the plain error text).
  static std::string describe(const shell::Reply& out) {
    if (out) return out->dump();
    const std::string& text = out.error();
    if (!out.error().object) return "error: " + text;
    // What the page shows for the object is its message.
    EXPECT_EQ(text, out.error().object->value("message", std::string("<no message>")));
    return "error: " + common::json::dump(*out.error().object);
  }

  std::string call(const std::string& name, const nlohmann::json& args) {
    auto reply = start(name, args);
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return "no reply from " + name;
    }
    return describe(reply.get());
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
