/*
 * Gives a check run its status updates, its pauses that a stop request ends, and its platform
 * reads pinned to the run's workspace user. Both reads take one path: build the request, send it
 * through call_repeating, test the session user again when the answer is a success, then parse the
 * body. The context's sleeper serves the pauses as well as the retry policy, so a run given
 * virtual time uses it for both.
 */
#include "app_service/check/qualified_check_context.h"

#include <algorithm>
#include <utility>

#include "common/task_runtime.h"
#include "wqb/client/alpha.h"
#include "wqb/session/pinned_call.h"

namespace signalyard::app_service::alphas {
namespace {

namespace client = wqb::client;
namespace session = wqb::session;

// Sends `request` as a pinned call; a 429 answer is sent again after its Retry-After, until
// the pacing's limit of 429s in a row, whose last answer is returned.
common::Result<session::BrainResponse> call_repeating(const QualifiedCheckContext& ctx,
                                                      std::string_view label,
                                                      common::HttpRequest request) {
  // The request and the retry policy get the same token, so that one stop request reaches both the
  // call and the waits between its repeats.
  request.set_stop_token(ctx.stop);
  session::RetryPolicy policy{
      .stop = ctx.stop, .stopped_text = kCheckStoppedText, .sleep = ctx.sleep};
  // With the default pacing, 429s without Retry-After cost four waits of 5000 ms, 20 s in all; the
  // fifth 429 then goes to the caller as an ordinary response and is turned into a result by the
  // answer's reader.
  policy.rate_limit = {.tries = ctx.pacing.rate_limited_tries,
                       .wait = ctx.pacing.rate_limit_wait,
                       .longest = ctx.pacing.rate_limit_wait_max};
  return session::call_pinned_brain(ctx.client, ctx.pinned_user(), policy, label,
                                    std::move(request));
}

}  // namespace

void QualifiedCheckContext::publish(
    const std::function<void(QualifiedAlphaCheckStatus&)>& change) const {
  status->update(*events, change);
}

bool QualifiedCheckContext::pause(std::chrono::milliseconds duration) const {
  // Tested before the zero-length case, so that even a pause of 0 ms reports a stop.
  if (stopped()) return false;
  if (duration.count() <= 0) return true;
  const bool slept = sleep ? sleep(stop, duration) : common::sleep_for(stop, duration);
  // A stop can arrive just as a full sleep ends, so the token is read once more; true means the
  // run may go on.
  return slept && !stopped();
}

session::PinnedUser QualifiedCheckContext::pinned_user() const {
  return {.user_id = workspace.brain_user_id, .other_user_text = kCheckWorkspaceMismatchText};
}

common::Status QualifiedCheckContext::check_pinned() const {
  return session::check_held_session_user(*client.session_manager, pinned_user());
}

tl::unexpected<common::Error> QualifiedCheckContext::stop_error() {
  return common::fail(common::ErrorKind::kAborted, kCheckStoppedText);
}

common::Result<client::AlphaListPage> list_alpha_page_repeating(
    const QualifiedCheckContext& ctx, const client::AlphaListQuery& query) {
  auto request = client::alpha_list_request(ctx.client.config.api_base_url, query);
  if (!request) return tl::unexpected(std::move(request.error()));
  auto response = call_repeating(ctx, client::kAlphaListLabel, std::move(*request));
  if (!response) return tl::unexpected(std::move(response.error()));
  // Checked again once the answer is in: a session switched meanwhile is not trusted.
  if (response->is_success()) {
    // Only a success is tested, because only its body holds account data a caller could store. A
    // failed answer keeps its own error instead of being reported as a workspace mismatch.
    if (auto pinned = ctx.check_pinned(); !pinned) return tl::unexpected(pinned.error());
  }
  return client::read_alpha_list_answer(response->status, response->body);
}

common::Result<client::BrainAlpha> fetch_alpha_repeating(const QualifiedCheckContext& ctx,
                                                         const std::string& alpha_id) {
  // One label serves both the call and the reader of its answer, so the two name the same request.
  const std::string label = client::alpha_call_label("GET", alpha_id);
  auto request = client::alpha_get_request(ctx.client.config.api_base_url, alpha_id);
  if (!request) return tl::unexpected(std::move(request.error()));
  auto response = call_repeating(ctx, label, std::move(*request));
  if (!response) return tl::unexpected(std::move(response.error()));
  // Checked again once the answer is in: a session switched meanwhile is not trusted.
  if (response->is_success()) {
    if (auto pinned = ctx.check_pinned(); !pinned) return tl::unexpected(pinned.error());
  }
  return client::read_alpha_answer(response->status, response->body, label);
}

}  // namespace signalyard::app_service::alphas
