// The three BRAIN login commands: the login form (brain_login), the completion of a face check
// (brain_complete_biometric_login) and the start-up question "can the user work with BRAIN
// without typing a password?" (brain_bootstrap_auth_state). They do not pass the workspace
// guard: they are what makes a workspace ready.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "commands/command.h"
#include "common/error.h"
#include "common/json/record.h"
#include "notifications/notification_sink.h"

namespace signalyard::commands {

inline constexpr const char* kNoPendingFaceCheckText =
    "当前没有待完成人脸认证，请先重新登录 Brain 账号";
inline constexpr const char* kFaceCheckTimeoutText =
    "人脸认证超时，请回到浏览器完成人脸认证后重新尝试";

// The login form's values (argument key "input"); other keys are ignored.
struct BrainLoginInput {
  std::string username;
  std::string password;
};

inline auto json_record(common::json::Tag<BrainLoginInput>) {
  using R = BrainLoginInput;
  return common::json::record<R>("BrainLoginInput", common::json::field("username", &R::username),
                                 common::json::field("password", &R::password));
}

common::Result<BrainLoginInput> read_brain_login_input(const nlohmann::json& value);

// How brain_complete_biometric_login polls: every `interval`, until the platform has answered
// 401 for `limit` since the first poll. `wait` sleeps between polls and returns false when the
// wait was cut short (the program exits); none waits on the call's stop token.
struct FaceCheckPolling {
  std::chrono::milliseconds interval{5'000};
  std::chrono::milliseconds limit{300'000};
  std::function<bool(std::chrono::milliseconds)> wait;
};

// The command bodies over explicit state.
Output run_brain_login(app_state::AppState& state, notifications::NotificationSink& notifications,
                       const BrainLoginInput& input);
Output run_brain_complete_biometric_login(app_state::AppState& state,
                                          notifications::NotificationSink& notifications,
                                          const BrainLoginInput& input,
                                          const FaceCheckPolling& polling = {},
                                          std::stop_token stop = {});
Output run_brain_bootstrap_auth_state(app_state::AppState& state,
                                      notifications::NotificationSink& notifications);

// Dispatcher entries (task commands).
Output brain_login(CommandCall& call);
Output brain_complete_biometric_login(CommandCall& call);
Output brain_bootstrap_auth_state(CommandCall& call);

// This file's entries (the three commands above).
std::vector<Command> brain_auth_commands();

}  // namespace signalyard::commands
