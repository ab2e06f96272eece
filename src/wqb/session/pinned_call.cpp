/*
 * Sends one BRAIN request on behalf of a fixed user, repeating it while the answer is a 429 and
 * the policy allows another try. call_pinned_brain runs the loop: it checks for a stop, tests the
 * session's user before or after the call as asked, and pauses between tries through `pause` or
 * the caller's own hook. Outage classification and OutageBackoff stand apart from that loop, for
 * callers that retry outages themselves.
 */
#include "wqb/session/pinned_call.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/ascii.h"
#include "common/http_status.h"
#include "common/task_runtime.h"
#include "common/unicode.h"
#include "wqb/session/retry_after.h"

namespace signalyard::wqb::session {
namespace {

tl::unexpected<common::Error> stopped(const RetryPolicy& policy) {
  return common::fail(common::ErrorKind::kAborted, policy.stopped_text);
}

tl::unexpected<common::Error> other_user(const PinnedUser& user) {
  return common::fail(common::ErrorKind::kOtherUser, user.other_user_text);
}

// False when stopped before or during the pause.
bool pause(const RetryPolicy& policy, milliseconds duration) {
  // Tested on both sides of the wait, so a zero duration, which skips the sleep, still notices a
  // stop.
  if (policy.stop.stop_requested()) return false;
  if (duration.count() > 0) {
    const bool slept = policy.sleep ? policy.sleep(policy.stop, duration)
                                    : common::sleep_for(policy.stop, duration);
    if (!slept) return false;
  }
  return !policy.stop.stop_requested();
}

common::Status test_user(const BrainClientContext& context, const PinnedUser& user) {
  // The two paths differ when no session is held: the first passes, the second has to obtain one
  // and returns the error if that fails.
  if (!user.sign_in_first) return check_held_session_user(*context.session_manager, user);
  auto session = authorized_brain_session(context);
  if (!session) return tl::unexpected(std::move(session.error()));
  if (!is_same_brain_user((*session)->user_id, user.user_id)) return other_user(user);
  return {};
}

}  // namespace

milliseconds OutageBackoff::pause(int in_a_row, std::optional<double> retry_after_seconds) const {
  if (retry_after_seconds && std::isfinite(*retry_after_seconds) && *retry_after_seconds >= 0) {
    // Capped while still a double, before the cast, so a huge header value cannot overflow the
    // integer. Example: 1.2345 s becomes 1234.5 and is rounded up to 1235 ms; 7200 s is cut to the
    // default limit of 1,800,000 ms.
    const double capped = std::min<double>(*retry_after_seconds * 1000.0,
                                           static_cast<double>(retry_after_longest.count()));
    return milliseconds(static_cast<std::int64_t>(std::ceil(capped)));
  }
  milliseconds wait = first_wait;
  // With the defaults, four outages in a row give 5, 10, 20, then 40 s; the sixth reaches 160 s
  // and is cut to 120 s. The loop ends once `longest` is reached, so a large count neither
  // overflows nor spins.
  for (int i = 1; i < in_a_row && wait < longest; ++i) wait *= 2;
  return std::min(wait, longest);
}

bool is_outage_status(std::uint16_t status) {
  const common::ErrorKind kind = common::error_kind_of_http_status(status);
  return kind == common::ErrorKind::kTimeout || kind == common::ErrorKind::kRateLimited ||
         kind == common::ErrorKind::kServerError;
}

bool is_outage_error(const common::Error& error) {
  using common::ErrorKind;
  return error.is(ErrorKind::kTransport) || error.is(ErrorKind::kTimeout) ||
         error.is(ErrorKind::kRateLimited) || error.is(ErrorKind::kServerError) ||
         error.is(ErrorKind::kRejected);
}

bool is_same_brain_user(std::string_view a, std::string_view b) {
  return common::ascii_iequals(common::trim_white_space(a), common::trim_white_space(b));
}

common::Status check_held_session_user(const BrainSessionManager& manager, const PinnedUser& user) {
  const auto session = current_brain_session(manager);
  if (session && !is_same_brain_user(session->user_id, user.user_id)) return other_user(user);
  return {};
}

common::Result<BrainResponse> call_pinned_brain(const BrainClientContext& context,
                                                const PinnedUser& user, const RetryPolicy& policy,
                                                std::string_view label,
                                                common::HttpRequest request) {
  // A pass that does not return has met a 429, so `limited` is the number of 429s in a row. With
  // tries = 5 the request is sent at most five times, with four pauses between.
  for (int limited = 1;; ++limited) {
    if (policy.stop.stop_requested()) return stopped(policy);
    if (policy.before_attempt && !policy.before_attempt()) return stopped(policy);
    if (user.test_before) {
      if (auto pinned = test_user(context, user); !pinned) {
        // before_attempt has already run, so its counterpart must run on this early exit too;
        // otherwise a shared pacer would keep the turn.
        if (policy.after_attempt) policy.after_attempt();
        return tl::unexpected(std::move(pinned.error()));
      }
    }
    // `request` is not moved, because the next pass may send it again.
    auto response = call_brain_endpoint(context, label, request);
    if (policy.after_attempt) policy.after_attempt();
    // A stop that came during the call wins over whatever the call returned, even a good answer.
    if (policy.stop.stop_requested()) return stopped(policy);
    if (!response) return response;
    if (user.test_answer) {
      if (auto pinned = check_held_session_user(*context.session_manager, user); !pinned) {
        return tl::unexpected(std::move(pinned.error()));
      }
    }
    if (!response->is_rate_limited() || limited >= policy.rate_limit.tries) return response;
    const milliseconds wait =
        retry_after_pause(response->headers, policy.rate_limit.wait, policy.rate_limit.longest);
    // take_pause replaces the normal pause entirely, including its stop checks; the top of the
    // loop tests the token again.
    const bool go_on = policy.rate_limit.take_pause ? policy.rate_limit.take_pause(limited, wait)
                                                    : pause(policy, wait);
    if (!go_on) return stopped(policy);
  }
}

}  // namespace signalyard::wqb::session
