// One BRAIN call made for the user whose workspace a task works in, with the retries its caller
// hands over as a value. Every long task (run, sync, check, PnL fetch, submission poll) calls
// BRAIN through it, so the "session still belongs to the workspace user" test and the 429
// pause are written once.
//
//   PinnedUser user{pinned.brain_user_id, kWorkspaceMismatchText};
//   RetryPolicy policy{.stop = stop, .stopped_text = kStoppedText};
//   policy.rate_limit = {.tries = 5, .wait = 5s, .longest = 300s};
//   auto response = call_pinned_brain(context, user, policy, label, std::move(request));
//   if (!response && response.error().is(common::ErrorKind::kOtherUser)) give_up();
//
// One attempt, in this order: stop requested (kAborted, the policy's text); `before_attempt`
// (false: kAborted); the pin test when `user.test_before`; the calling pattern of client.h;
// `after_attempt`; stop requested; the pin test of the answer when `user.test_answer`. The
// request is sent as given: a caller whose request a stop should abort sets the token on it
// (a run's POST /simulations is never aborted: its simulation id must be recorded), and an
// empty policy token never stops. A 429 answer is sent again after its Retry-After pause until the
// rate-limit section's tries in a row are used up; the last 429 is then the answer, for the
// caller to judge (common::http_status_error gives it kRateLimited). Every other answer is
// returned as it is; a failed call keeps the calling pattern's kind (kFaceCheck, kTransport,
// kTimeout, kRejected or the login's status kind for a failed re-login).
//
// The pin test: the session's user is the pinned user (white space trimmed, ASCII letters in
// any case). Without `sign_in_first` it looks at the held session only, and no session held
// passes (the next call logs in again with the saved credentials of the same account); with
// it, an authorised session is obtained first (logging in again when needed), whose errors
// end the call. A failed test is kOtherUser with the pinned user's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "wqb/session/client.h"

namespace signalyard::wqb::session {

using std::chrono::milliseconds;

// Whom a task's BRAIN calls are made for, and when that is tested.
struct PinnedUser {
  std::string user_id = {};
  // The message of the kOtherUser error (each task has its own text for it).
  std::string other_user_text = {};
  bool test_before = true;     // before each attempt
  bool test_answer = false;    // once an answer came (before it is used)
  bool sign_in_first = false;  // obtain an authorised session before the test
};

// How 429 answers are repeated.
struct RateLimitRetry {
  int tries = 1;                  // 429s in a row that end the call; 1: the first 429 is the answer
  milliseconds wait{5'000};       // when the answer has no usable Retry-After
  milliseconds longest{300'000};  // the longest Retry-After honoured
  // How the pause is taken (given the 429s so far in a row and the pause); false ends the call
  // as stopped. Empty: the policy's sleep.
  std::function<bool(int in_a_row, milliseconds pause)> take_pause = {};
};

// Everything about a call's retries that differs between tasks.
struct RetryPolicy {
  std::stop_token stop = {};
  std::string stopped_text = "request aborted";  // the message of the kAborted error
  // Waits unless stopped first; false when stopped. Empty: common::sleep_for.
  std::function<bool(std::stop_token, milliseconds)> sleep = {};
  RateLimitRetry rate_limit = {};
  // Run before each attempt (a shared pacer's turn); false ends the call as stopped.
  std::function<bool()> before_attempt = {};
  // Run once each attempt has its answer or error.
  std::function<void()> after_attempt = {};
};

// The backoff of a task that retries a platform outage itself (it records each wait).
struct OutageBackoff {
  milliseconds first_wait{5'000};  // doubled per outage in a row after the first
  milliseconds longest{120'000};
  milliseconds retry_after_longest{1'800'000};
  // The pause after `in_a_row` outages: the answer's Retry-After seconds when finite and not
  // negative (rounded up to whole milliseconds, at most retry_after_longest), else the
  // doubled first wait, at most `longest`.
  milliseconds pause(int in_a_row, std::optional<double> retry_after_seconds) const;
};

// A status that says the platform could not judge the call now: 408, 429, 5xx.
bool is_outage_status(std::uint16_t status);
// A failed call that says nothing about what was asked: no answer, a time-out, a refusal to
// serve, or an automatic re-login that failed (refused, no credentials, the login itself
// unreachable). The face-check demand and another user's session are not among them.
bool is_outage_error(const common::Error& error);

// The same BRAIN account: white space trimmed, ASCII letters in any case.
bool is_same_brain_user(std::string_view a, std::string_view b);

// kOtherUser with `user.other_user_text` when the held session belongs to another user than
// `user` (no session held passes).
common::Status check_held_session_user(const BrainSessionManager& manager, const PinnedUser& user);

// The call (see the top of this file).
common::Result<BrainResponse> call_pinned_brain(const BrainClientContext& context,
                                                const PinnedUser& user, const RetryPolicy& policy,
                                                std::string_view label,
                                                common::HttpRequest request);

}  // namespace signalyard::wqb::session
