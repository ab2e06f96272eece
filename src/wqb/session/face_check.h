// The wait for the user's face check of a pending login: the face-check URL is polled until
// the platform answers 200 or 201 (the check passed), refuses it, or has answered 401 (not yet)
// for the polling limit.
//
//   auto passed = wait_for_face_check(manager, *pending, polling, stop);
//   if (!passed) return error_text(passed.error());  // the message is the page's text
//   ... establish the session with the pending login's client and credentials ...
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "common/error.h"
#include "wqb/session/manager.h"

namespace signalyard::wqb::session {

inline constexpr const char* kFaceCheckTimeoutText =
    "人脸认证超时，请回到浏览器完成人脸认证后重新尝试";

// How the face check is polled: every `interval`, until the platform has answered 401 for
// `limit` since the first poll. `wait` sleeps between polls and returns false when the wait
// was cut short (the program exits); none waits on the stop token.
struct FaceCheckPolling {
  std::chrono::milliseconds interval{5'000};
  std::chrono::milliseconds limit{300'000};
  std::function<bool(std::chrono::milliseconds)> wait;
};

// Polls through the pending login's own client (its cookies carry the login), timed by the
// manager's clock. A timeout or a refusal clears the manager's pending login; a failed request
// (the request's kind) or a cut-short wait (kAborted) keeps it.
common::Status wait_for_face_check(BrainSessionManager& manager,
                                   const PendingBiometricLogin& pending,
                                   const FaceCheckPolling& polling, std::stop_token stop = {});

}  // namespace signalyard::wqb::session
