/*
 * Polls the face-check URL until the platform gives a final answer, the time limit passes, or a
 * request or wait fails. Success leaves the pending login in the holder for the caller to turn
 * into a session. A refusal or timeout removes it, which lets password re-logins start again.
 */
#include "wqb/session/face_check.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/task_runtime.h"
#include "common/unicode.h"
#include "wqb/session/auth.h"

namespace signalyard::wqb::session {
namespace {

// The login's log (the face check is a step of the login command).
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = common::logger("signalyard_lib::commands::brain_auth");
  return logger;
}

}  // namespace

// The pending login is read without state_mutex, so pass a copy, not a reference into the holder.
// Do not hold that mutex either, since clearing the pending login locks it.
common::Status wait_for_face_check(BrainSessionManager& manager,
                                   const PendingBiometricLogin& pending,
                                   const FaceCheckPolling& polling, std::stop_token stop) {
  const auto started = manager.clock->now_monotonic();
  const auto wait = [&](std::chrono::milliseconds duration) {
    return polling.wait ? polling.wait(duration) : common::sleep_for(stop, duration);
  };

  for (int poll = 1;; ++poll) {
    // Built anew for each poll because send consumes the request.
    common::HttpRequest request = face_check_poll_request(pending.biometric_url);
    request.set_stop_token(stop);
    auto response = pending.client->send(std::move(request));
    if (!response) {
      log()->warn("[auth] face-check poll failed: {}", response.error().full_text());
      return common::fail(response.error().kind(),
                          "人脸认证轮询失败:" + response.error().message());
    }
    const std::uint16_t status = response->status();
    if (status == 200 || status == 201) {
      log()->info("[auth] face check completed after {} poll(s)", poll);
      return {};
    }
    if (status == 401) {
      // The limit is tested only after a 401, so a pass that arrives late still counts. With the
      // defaults and instant answers, poll 61 comes at 60 * 5 s = 300 s and ends the wait.
      if (manager.clock->now_monotonic() - started >= polling.limit) {
        clear_pending_biometric(manager);
        log()->warn("[auth] face check timed out after {} poll(s)", poll);
        return common::fail(kFaceCheckTimeoutText);
      }
      // The pending login stays in the holder here, so the same face check can be polled again.
      if (!wait(polling.interval)) {
        return common::fail(common::ErrorKind::kAborted, "人脸认证轮询失败:request aborted");
      }
      continue;
    }
    auto text = response->text();
    // An unreadable body is treated as empty, which leaves a message with the status alone.
    const std::string body = text ? std::move(*text) : std::string();
    clear_pending_biometric(manager);
    log()->warn("[auth] face check refused with HTTP {}", status);
    if (common::trim_white_space(body).empty()) {
      return common::fail(fmt::format("人脸认证失败，状态码{}", status));
    }
    return common::fail(fmt::format("人脸认证失败，状态码:{}，返回:{}", status, body));
  }
}

}  // namespace signalyard::wqb::session
