// Helpers for tests of the BRAIN login and session against the fake BRAIN server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace signalyard::testing
