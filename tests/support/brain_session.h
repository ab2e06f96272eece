// Helpers for tests of the BRAIN login and session against the fake BRAIN server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "common/http_client.h"
#include "common/time.h"
#include "fakes/fake_brain_server.h"
#include "wqb/session/client.h"
#include "wqb/session/config.h"
#include "wqb/session/manager.h"

namespace signalyard::testing {

// Clocks that move only when told to.
class ManualClock final : public common::Clock {
 public:
  std::chrono::system_clock::time_point now_utc() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600)) +
           std::chrono::nanoseconds(offset_ns_.load());
  }
  std::chrono::steady_clock::time_point now_monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) +
           std::chrono::nanoseconds(offset_ns_.load());
  }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    offset_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  std::atomic<std::int64_t> offset_ns_{0};
};

inline constexpr const char* kUsername = "ana@example.com";
inline constexpr const char* kPassword = "s3cret:pässword";
inline constexpr const char* kUserId = "AB12345";

inline fakes::FakeBrainAccount standard_account() {
  fakes::FakeBrainAccount account;
  account.username = kUsername;
  account.password = kPassword;
  account.user_id = kUserId;
  account.permissions = {"BRAIN_LABS", "CONSULTANT"};
  account.token_expiry = 14400;
  return account;
}

inline wqb::session::BrainApiConfig config_for(const fakes::FakeBrainServer& brain) {
  return wqb::session::make_brain_api_config(brain.base_url(), "https://web.example.test");
}

inline wqb::session::BrainClientContext context_for(const fakes::FakeBrainServer& brain,
                                                    const common::Clock& clock) {
  return wqb::session::BrainClientContext{config_for(brain),
                                          std::make_shared<wqb::session::BrainSessionManager>(
                                              wqb::session::kDefaultExpiryMarginSecs, &clock)};
}

// A fresh fake platform with the standard account, a manual clock and a session holder.
struct BrainWorld {
  BrainWorld() { brain.add_account(standard_account()); }

  // Signs the standard account in with its password and installs the session.
  void sign_in() {
    auto outcome =
        wqb::session::login_brain(*context.session_manager, context.config, {kUsername, kPassword});
    ASSERT_TRUE(outcome) << outcome.error().message();
    wqb::session::install_brain_session(
        *context.session_manager,
        std::get<std::shared_ptr<const wqb::session::BrainSession>>(*outcome));
  }

  // GET /probe on the fake, with a timeout when one is given.
  common::HttpRequest probe(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const {
    common::HttpRequest request(common::HttpMethod::kGet, context.config.api_base_url + "/probe");
    if (timeout > std::chrono::milliseconds(0)) request.set_timeout(timeout);
    return request;
  }

  fakes::FakeBrainServer brain;
  ManualClock clock;
  wqb::session::BrainClientContext context = context_for(brain, clock);
};

}  // namespace signalyard::testing
