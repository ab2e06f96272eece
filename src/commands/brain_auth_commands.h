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
#include "wqb/session/face_check.h"

namespace signalyard::commands {

inline constexpr const char* kNoPendingFaceCheckText =
    "当前没有待完成人脸认证，请先重新登录 Brain 账号";
using wqb::session::kFaceCheckTimeoutText;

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

// How brain_complete_biometric_login polls the face check (wqb/session/face_check.h).
using FaceCheckPolling = wqb::session::FaceCheckPolling;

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
