// Submitting an alpha to the platform and waiting for its verdict.
//
//   alphas::SubmitCall call{std::move(context), std::move(user)};  // past the workspace guard
//   auto accepted = alphas::submit_alpha(*state.alpha_submissions, call, "A1", stop);
//   ... later ...
//   const auto started = state.alpha_submit_polling.now();  // before the session check
//   ... the workspace guard and the session check again ...
//   auto verdict = alphas::poll_alpha_submit_result(*state.alpha_submissions, call, "A1",
//                                                   started, state.alpha_submit_polling, stop);
//
// Both answer with a record or an AlphaSubmitError (its message is the page's text). Success
// comes only from a verdict: an acceptance (201) says the platform will judge the alpha, and
// only a readable poll answer with status 200 says it was submitted. An overloaded platform
// (408, 429, 5xx) is never reported as a refusal. One alpha is in submission at a time
// (AlphaSubmissions): a second POST of it is refused without a request.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "app_service/submission/alpha_submissions.h"
#include "wqb/client/alpha_submit.h"
#include "wqb/session/client.h"
#include "wqb/session/pinned_call.h"

namespace signalyard::app_service::alphas {

inline constexpr std::string_view kEmptyAlphaIdText = "Alpha ID 不能为空";

// The pace of the wait for a verdict, written only here: the page paces its progress by the
// interval (get_runtime_timing_config), and an accepted alpha is held for the limit
// (AlphaSubmissions).
inline constexpr std::chrono::milliseconds kAlphaSubmitPollInterval{5'000};
inline constexpr std::chrono::seconds kAlphaSubmitPollLimit{900};

// How the wait for the platform's verdict paces itself. `clock` gives the time since an
// arbitrary start (steady clock when empty); `wait` sleeps and returns false when cut short
// (the call's stop token when empty). Tests and test hosts replace both.
struct AlphaSubmitPolling {
  std::chrono::milliseconds interval = kAlphaSubmitPollInterval;  // shortest pause after pending
  std::chrono::milliseconds longest_pause{60'000};  // a Retry-After beyond it is cut to it
  // Pending answers this long after the start time out; the error reports this value.
  std::chrono::seconds limit = kAlphaSubmitPollLimit;
  int infrastructure_attempts = 3;  // answers without a verdict in a row before giving up
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<bool(std::chrono::milliseconds)> wait;

  // The reading of `clock` (or of the steady clock).
  std::chrono::steady_clock::time_point now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
  }
};

using AlphaSubmitOutcome =
    tl::expected<wqb::client::AlphaSubmitAcceptance, wqb::client::AlphaSubmitError>;
using AlphaSubmitResultOutcome =
    tl::expected<wqb::client::AlphaSubmitResult, wqb::client::AlphaSubmitError>;

// What passed the first checks (the id, the workspace guard, a live session): the client
// context and the workspace's user the calls are pinned to.
struct SubmitCall {
  wqb::session::BrainClientContext context;
  wqb::session::PinnedUser user;
};

// The error the submission answers with, for `endpoint` (the submit path, or "brain_ready"
// for the workspace guard).
wqb::client::AlphaSubmitError submit_error(std::string endpoint, const std::string& alpha_id,
                                           std::string message,
                                           common::ErrorKind kind = common::ErrorKind::kOther,
                                           std::optional<std::uint16_t> status = std::nullopt);

// The POST of the alpha. REQUIRES: `alpha_id` is not empty.
AlphaSubmitOutcome submit_alpha(AlphaSubmissions& submissions, const SubmitCall& call,
                                const std::string& alpha_id, std::stop_token stop = {});

// Polls the verdict of an accepted submission at the pace of `polling`, until a verdict, a
// failed session, too many answers without a verdict, or the time limit. The limit counts
// from `started`, a reading of `polling.now()` taken before the session check that made
// `call`, so that a slow re-login there shortens the wait rather than lengthening it.
// Whatever the outcome, the alpha's accepted submission is over afterwards.
// REQUIRES: `alpha_id` is not empty.
AlphaSubmitResultOutcome poll_alpha_submit_result(AlphaSubmissions& submissions,
                                                  const SubmitCall& call,
                                                  const std::string& alpha_id,
                                                  std::chrono::steady_clock::time_point started,
                                                  const AlphaSubmitPolling& polling = {},
                                                  std::stop_token stop = {});

}  // namespace signalyard::app_service::alphas
