/*
 * Fetches alpha list pages and single alphas from the platform for a check that can be stopped and
 * is tied to one user's session. Both fetches build a request, send it through call_repeating,
 * turn a status that is not a success into an error, check the session again and then parse the
 * body. The context carries what they share: client, pacing, stop token and workspace. A stop
 * surfaces as the kAborted error of stop_error.
 */
#include "app_service/alphas/qualified_check_context.h"

#include <algorithm>
#include <utility>

#include "common/ascii.h"
#include "common/http_status.h"
#include "common/task_runtime.h"
#include "common/unicode.h"
#include "common/url.h"
#include "wqb/client/alpha.h"
#include "wqb/client/simulation_rate_limit.h"

namespace signalyard::app_service::alphas {
namespace {

namespace client = wqb::client;
namespace session = wqb::session;

constexpr std::uint16_t kTooManyRequests = 429;

// Sends `request` through the BRAIN calling pattern; a 429 answer is sent again after its
// Retry-After, until the pacing's limit of 429s in a row, whose last answer is returned.
common::Result<session::BrainResponse> call_repeating(const QualifiedCheckContext& ctx,
                                                      std::string_view label,
                                                      common::HttpRequest request) {
  request.set_stop_token(ctx.stop);
  for (int limited = 1;; ++limited) {
    // Stop and session are tested on each turn, since either may have changed during the pause
    // before a repeat.
    if (ctx.stopped()) return QualifiedCheckContext::stop_error();
    if (auto pinned = ctx.check_pinned(); !pinned) return tl::unexpected(pinned.error());
    auto response = session::call_brain_endpoint(ctx.client, label, request);
    // A stop that came during the call wins over whatever the call returned, even a good answer.
    if (ctx.stopped()) return QualifiedCheckContext::stop_error();
    // With rate_limited_tries at 3, the first two 429s each lead to a pause and the third is
    // returned to the caller, so three requests are sent at most. Errors without a response are
    // not repeated here.
    if (!response || response->status != kTooManyRequests ||
        limited >= ctx.pacing.rate_limited_tries) {
      return response;
    }
    const auto wait = client::retry_after_pause(response->headers, ctx.pacing.rate_limit_wait,
                                                ctx.pacing.rate_limit_wait_max);
    if (!ctx.pause(wait)) return QualifiedCheckContext::stop_error();
  }
}

}  // namespace

void QualifiedCheckContext::publish(
    const std::function<void(QualifiedAlphaCheckStatus&)>& change) const {
  status->update(*events, change);
}

// True means the caller may go on. A zero or negative duration returns at once without sleeping,
// but a stop already requested still gives false. The context's own `sleep`, when set, replaces
// the common one.
bool QualifiedCheckContext::pause(std::chrono::milliseconds duration) const {
  if (stopped()) return false;
  if (duration.count() <= 0) return true;
  const bool slept = sleep ? sleep(stop, duration) : common::sleep_for(stop, duration);
  return slept && !stopped();
}

// Passes when there is no current session; only a session of another user fails. Ids are compared
// trimmed and without regard to ASCII case, so " AB1 " matches "ab1".
common::Status QualifiedCheckContext::check_pinned() const {
  auto current = session::current_brain_session(*client.session_manager);
  if (current && !common::ascii_iequals(common::trim_white_space(current->user_id),
                                        common::trim_white_space(workspace.brain_user_id))) {
    return common::fail(kCheckWorkspaceMismatchText);
  }
  return {};
}

tl::unexpected<common::Error> QualifiedCheckContext::stop_error() {
  return common::fail(common::ErrorKind::kAborted, kCheckStoppedText);
}

common::Result<client::AlphaListPage> list_alpha_page_repeating(
    const QualifiedCheckContext& ctx, const client::AlphaListQuery& query) {
  const std::string label(client::kAlphaListLabel);
  common::HttpRequest request =
      client::build_alpha_list_request(ctx.client.config.api_base_url, query);
  // Tests the URL only: the normalized form is dropped and the request goes out with the URL as
  // built.
  if (auto valid = common::normalize_url(request.url); !valid) {
    return common::fail(std::move(valid.error()).context("failed to build " + label + " request"));
  }
  auto response = call_repeating(ctx, label, std::move(request));
  if (!response) return tl::unexpected(std::move(response.error()));
  // A 429 that outlasted the repeats also ends here, as an ordinary HTTP status error.
  if (!response->is_success()) {
    return common::fail(common::http_status_error(
        response->status, client::alpha_list_error_message(response->status, response->body)));
  }
  // The status is judged first, so a failed call reports its HTTP error even if the session
  // changed too.
  if (auto pinned = ctx.check_pinned(); !pinned) return tl::unexpected(pinned.error());
  return client::read_alpha_list_page(response->body);
}

common::Result<client::BrainAlpha> fetch_alpha_repeating(const QualifiedCheckContext& ctx,
                                                         const std::string& alpha_id) {
  const std::string label = client::alpha_call_label("GET", alpha_id);
  auto url = client::alpha_url(ctx.client.config.api_base_url, alpha_id);
  if (!url) return common::fail(std::move(url.error()).context("failed to call " + label));
  auto response =
      call_repeating(ctx, label, common::HttpRequest(common::HttpMethod::kGet, std::move(*url)));
  if (!response) return tl::unexpected(std::move(response.error()));
  if (!response->is_success()) {
    return common::fail(
        common::http_status_error(response->status, label + " returned error status"));
  }
  // Checked again once the answer is in: a session switched meanwhile is not trusted.
  if (auto pinned = ctx.check_pinned(); !pinned) return tl::unexpected(pinned.error());
  auto item = client::parse_alpha_item(response->body, label);
  if (!item) return tl::unexpected(std::move(item.error()));
  return client::convert_alpha_item(std::move(*item));
}

}  // namespace signalyard::app_service::alphas
