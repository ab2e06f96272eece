/*
 * Posts an alpha for submission and later polls the platform for the verdict, turning answers,
 * outages and lost requests into a result or an AlphaSubmitError. The two calls are separate and
 * share the AlphaSubmissions registry: submit_alpha enters the alpha there and the poll releases
 * it, each through a local guard whose destructor runs on every return after it is set up. A 201
 * means only that the platform took the request, so the caller has to poll to learn the outcome.
 * Both calls test for an outage status before they parse a body.
 */
#include "app_service/submission/alpha_submit.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/ascii.h"
#include "common/http_status.h"
#include "common/log.h"
#include "common/task_runtime.h"
#include "common/unicode.h"
#include "wqb/session/retry_after.h"

namespace signalyard::app_service::alphas {

namespace client = wqb::client;
namespace session = wqb::session;
using client::AlphaSubmitError;

namespace {

constexpr std::string_view kInSubmissionText = "该 Alpha 正在提交或等待平台结果，请勿重复提交";

const std::shared_ptr<spdlog::logger>& submission_log() {
  static const auto logger = common::logger("signalyard_lib::wqb::client::alpha");
  return logger;
}

// A request that got no answer (as opposed to a refused session or re-login).
bool is_unanswered(const common::Error& error) {
  return error.is(common::ErrorKind::kTransport) || error.is(common::ErrorKind::kTimeout);
}

std::string call_failure_text(const std::string& path, const common::Error& error) {
  return "failed to call " + path + ": " + error.message();
}

// The stage's checks and its converted table.
void copy_stage(const client::AlphaSubmitStageDto& stage,
                std::vector<client::AlphaCheckDto>& checks,
                std::optional<client::SelfCorrelationTable>& table) {
  // Replaces the checks but leaves `table` alone when the stage has no self-correlation data, so
  // callers pass an empty one.
  checks = stage.checks;
  if (stage.self_correlated) {
    table = client::self_correlation_rows_from_recordset(*stage.self_correlated);
  }
}

bool is_blank(std::string_view body) { return common::trim_white_space(body).empty(); }

}  // namespace

AlphaSubmitError submit_error(std::string endpoint, const std::string& alpha_id,
                              std::string message, common::ErrorKind kind,
                              std::optional<std::uint16_t> status) {
  AlphaSubmitError error;
  error.endpoint = std::move(endpoint);
  error.alpha_id = alpha_id;
  error.status_code = status;
  error.message = std::move(message);
  error.kind = kind;
  return error;
}

AlphaSubmitOutcome submit_alpha(AlphaSubmissions& submissions, const SubmitCall& call,
                                const std::string& alpha_id, std::stop_token stop) {
  const std::string path = client::alpha_submit_path(alpha_id);
  if (!submissions.try_begin(alpha_id)) {
    // No request has been sent here, so the error carries no status. The return comes before the
    // guard exists, which leaves the entry of the submission already running untouched.
    return tl::unexpected(submit_error(path, alpha_id, std::string(kInSubmissionText)));
  }
  // Stays false on every path but the 201 one. The guard holds a reference, not a copy, so its
  // destructor sees the final value and either starts the hold or frees the alpha for another try.
  bool accepted = false;
  struct EndPost {
    AlphaSubmissions& submissions;
    const std::string& id;
    const bool& accepted;
    ~EndPost() { submissions.end_post(id, accepted); }
  } end_post{submissions, alpha_id, accepted};

  auto response =
      client::send_alpha_submit_request(call.context, common::HttpMethod::kPost, alpha_id, stop);
  if (!response) {
    return tl::unexpected(submit_error(path, alpha_id, call_failure_text(path, response.error()),
                                       response.error().kind()));
  }
  const std::uint16_t status = response->status;
  if (status == 201) {
    submission_log()->info("[submit] alpha 提交已被平台接受 (201)");
    accepted = true;
    return client::AlphaSubmitAcceptance{alpha_id, 201, true};
  }
  // Judged by the status alone, so an outage is reported as such whatever its body holds.
  if (session::is_outage_status(status)) {
    return tl::unexpected(submit_error(
        path, alpha_id, fmt::format("Brain 服务暂时不可用（HTTP {}），请稍后重试", status),
        common::error_kind_of_http_status(status), status));
  }
  auto body = client::read_alpha_submit_response(response->body);
  // A body that cannot be read as a submit response is no verdict: it becomes kOther with the raw
  // body in the message, while a readable one leads to kRejected below.
  if (!body) {
    return tl::unexpected(submit_error(
        path, alpha_id,
        is_blank(response->body) ? std::string("alpha submit returned unexpected status")
                                 : "alpha submit returned unexpected response: " + response->body,
        common::ErrorKind::kOther, status));
  }
  AlphaSubmitError refused =
      submit_error(path, alpha_id, "alpha submit rejected", common::ErrorKind::kRejected, status);
  // The optional must hold a vector before copy_stage writes through it. It also marks the error
  // as one with checks, even when the list is empty.
  refused.checks.emplace();
  copy_stage(body->is, *refused.checks, refused.self_correlated);
  return tl::unexpected(std::move(refused));
}

AlphaSubmitResultOutcome poll_alpha_submit_result(AlphaSubmissions& submissions,
                                                  const SubmitCall& call,
                                                  const std::string& alpha_id,
                                                  std::chrono::steady_clock::time_point started,
                                                  const AlphaSubmitPolling& polling,
                                                  std::stop_token stop) {
  const std::string path = client::alpha_submit_path(alpha_id);
  const auto wait = [&](std::chrono::milliseconds duration) {
    return polling.wait ? polling.wait(duration) : common::sleep_for(stop, duration);
  };
  // Counted from the caller's `started`, so time spent before this call uses up the limit as well.
  const auto elapsed = [&] { return polling.now() - started; };

  // Whatever the verdict, the accepted submission is over once this poll ends.
  struct EndPoll {
    AlphaSubmissions& submissions;
    const std::string& id;
    ~EndPoll() { submissions.end_poll(id); }
  } end_poll{submissions, alpha_id};

  // One poll: a pinned call without retries of its own (this loop paces the polls), the stop
  // token on the request alone, so that an answer already received is still judged.
  const session::RetryPolicy one_attempt;
  const auto poll_once = [&]() -> common::Result<session::BrainResponse> {
    auto request = client::alpha_submit_request(call.context.config.api_base_url,
                                                common::HttpMethod::kGet, alpha_id, stop);
    // A request that cannot be built comes back like a failed call, and the loop judges both in
    // one place.
    if (!request) return tl::unexpected(std::move(request.error()));
    return session::call_pinned_brain(call.context, call.user, one_attempt, path,
                                      std::move(*request));
  };

  // Lost requests and outage answers share this count, and a pending answer resets it. With 3
  // attempts allowed, outage, timeout, outage ends the poll, but outage, pending, outage leaves
  // the count at 1.
  int unanswered = 0;  // answers without a verdict in a row
  for (;;) {
    auto response = poll_once();
    std::chrono::milliseconds pause = polling.interval;
    if (!response) {
      // Sessions and re-logins that fail end the wait at once; a lost request is retried.
      const AlphaSubmitError failed = submit_error(
          path, alpha_id, call_failure_text(path, response.error()), response.error().kind());
      // The order matters: an error of another kind returns before the count is touched. The
      // increment comes first, so with 3 attempts the third failure in a row returns without
      // another pause.
      if (!is_unanswered(response.error()) || ++unanswered >= polling.infrastructure_attempts) {
        return tl::unexpected(failed);
      }
      // Gives up now if the pause would cross the limit, and reports the real failure, not a
      // timeout: with a limit of 60 s, 56 s elapsed and a 5 s pause, 61 > 60 returns.
      if (elapsed() + pause > polling.limit) return tl::unexpected(failed);
    } else if (session::is_outage_status(response->status)) {
      const AlphaSubmitError failed = submit_error(
          path, alpha_id,
          fmt::format("Brain 服务暂时不可用（HTTP {}），提交结果尚未确认，请稍后刷新该 Alpha 查看",
                      response->status),
          common::error_kind_of_http_status(response->status), response->status);
      if (++unanswered >= polling.infrastructure_attempts) return tl::unexpected(failed);
      // Set before the limit check below, so that the check measures the pause that would really
      // be taken.
      pause =
          session::retry_after_pause(response->headers, polling.interval, polling.longest_pause);
      if (elapsed() + pause > polling.limit) return tl::unexpected(failed);
    } else if (response->status == 200 &&
               (response->headers.contains("retry-after") || is_blank(response->body))) {
      // The platform answered but has no verdict yet. A Retry-After header means pending even when
      // a body came with it.
      unanswered = 0;
      const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed());
      // Whole seconds are compared, so 59.9 s counts as 59 and does not reach a limit of 60 s.
      // Only pending answers are tested here: a verdict that arrives late is still returned.
      if (whole_seconds >= polling.limit) {
        const auto limit_seconds = static_cast<std::uint64_t>(polling.limit.count());
        submission_log()->error("[submit:poll] alpha 提交结果轮询超时 ({}s)", limit_seconds);
        AlphaSubmitError timed_out = submit_error(path, alpha_id, "alpha submit polling timed out",
                                                  common::ErrorKind::kTimeout, 200);
        timed_out.timeout_seconds = limit_seconds;
        return tl::unexpected(std::move(timed_out));
      }
      const auto asked =
          session::retry_after_wait(session::parse_retry_after_seconds(response->headers));
      // The platform can lengthen the pause but not shorten it, and the cap comes last. With an
      // interval of 5 s and a longest pause of 20 s, a wait of 2 s gives 5 s and one of 30 s gives
      // 20 s.
      if (asked) pause = std::max(pause, *asked);
      pause = std::min(pause, polling.longest_pause);
    } else {
      const std::uint16_t status = response->status;
      auto body = client::read_alpha_submit_response(response->body);
      if (!body) {
        return tl::unexpected(submit_error(
            path, alpha_id,
            is_blank(response->body)
                ? std::string("alpha submit polling returned unexpected empty response")
                : "failed to parse " + path + " response: " + response->body,
            common::ErrorKind::kOther, status));
      }
      if (status == 403) {
        AlphaSubmitError failed =
            submit_error(path, alpha_id, "alpha submit failed", common::ErrorKind::kRejected, 403);
        // As in submit_alpha, the vector has to exist before it is filled.
        failed.checks.emplace();
        copy_stage(body->is, *failed.checks, failed.self_correlated);
        return tl::unexpected(std::move(failed));
      }
      client::AlphaSubmitResult result;
      copy_stage(body->is, result.checks, result.self_correlated);
      // Another status with a readable body, such as 404, is returned as a result with its checks
      // and `submitted` false, not as an error. A 403 has already left as a rejection.
      result.submitted = status == 200;
      return result;
    }
    // False means the wait was cut short, so the loop ends as aborted and sends no further
    // request.
    if (!wait(pause)) {
      return tl::unexpected(submit_error(path, alpha_id,
                                         "failed to call " + path + ": request aborted",
                                         common::ErrorKind::kAborted));
    }
  }
}

}  // namespace signalyard::app_service::alphas
