// POST /simulations for one expression of a run, with the quota wait, the unreachable-platform
// wait and the face-check pause.
#include <fmt/format.h>

#include "app_service/stage_runner/run_context.h"
#include "common/log.h"
#include "common/unicode.h"
#include "wqb/client/simulation.h"
#include "wqb/client/simulation_rate_limit.h"
#include "wqb/session/manager.h"
#include "wqb/session/retry_after.h"

namespace signalyard::app_service::stage_runner::detail {
namespace {

const std::shared_ptr<spdlog::logger>& simulation_log() {
  static const auto log = common::logger("signalyard_lib::wqb::client::simulation");
  return log;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The text after the Location's last "/" (the whole value without one); empty counts as none.
std::optional<std::string> simulation_id_from(const common::HttpHeaders& headers) {
  auto location = headers.get("location");
  if (!location) return std::nullopt;
  const auto slash = location->rfind('/');
  // "/simulations/abc" gives "abc", while a value that ends in "/" leaves an empty id and so
  // counts as none.
  std::string_view id = slash == std::string_view::npos ? *location : location->substr(slash + 1);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// The platform's error detail: the "detail" string of a JSON object body, else the body when
// it is not blank.
std::optional<std::string> failure_detail(std::string_view body) {
  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, which is no
  // object, and falls through to the raw text. So does an object whose "detail" is absent or not a
  // string.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto it = parsed.find("detail");
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
  }
  if (common::trim_white_space(body).empty()) return std::nullopt;
  return std::string(body);
}

constexpr const char* kQuotaStage = "平台回测额度受限，预计 {} 秒后自动继续提交";
constexpr const char* kQuotaReason = "平台现在太忙，稍后自动再试";

}  // namespace

// Posts until there is an outcome. An id means the simulation was accepted; nullopt means this
// call has nothing to poll, because the run stopped or paused or the expression's result was
// recorded here; an error comes from a helper that failed. Only the quota wait and the outage wait
// lead to another round.
common::Result<std::optional<std::string>> submit_run_simulation(
    RunContext& ctx, TaskState& task, const wqb::client::SimulationRequestDto& request,
    bool status_checked) {
  using Kind = BrainCall::Kind;
  for (bool first = true;; first = false) {
    // The first round may rely on the caller's own status check. Later rounds follow a wait,
    // during which the run may have been stopped, so they read the status again before posting.
    if (!(first && status_checked)) {
      auto running = ctx.still_running();
      if (!running) return tl::unexpected(running.error());
      if (!*running) return std::nullopt;
    }

    auto call =
        call_brain(ctx, wqb::client::kSimulationsLabel,
                   wqb::client::build_simulation_request(
                       wqb::client::simulations_url(ctx.in.brain.config.api_base_url), request));
    if (call.kind == Kind::kWrongUser) {
      give_up_for_other_user(ctx);
      return std::nullopt;
    }
    if (call.kind == Kind::kFaceCheck) {
      if (auto st = pause_run_for_biometric(ctx, kBiometricPauseText); !st) {
        return tl::unexpected(st.error());
      }
      return std::nullopt;
    }

    // The status stays empty when the request got no answer; the quota test below depends on that.
    BrainRequestFailure failure;
    if (call.kind == Kind::kFailed) {
      failure.message = "failed to call POST /simulations: " + call.error.message();
    } else {
      const auto& response = call.response;
      failure.retry_after = wqb::session::parse_retry_after_seconds(response.headers);
      failure.rate_limit_limit = wqb::client::parse_rate_limit_header(
          response.headers, wqb::client::kRateLimitLimitHeader);
      failure.rate_limit_remaining = wqb::client::parse_rate_limit_header(
          response.headers, wqb::client::kRateLimitRemainingHeader);
      failure.rate_limit_reset = wqb::client::parse_rate_limit_header(
          response.headers, wqb::client::kRateLimitResetHeader);
      // Recorded before success is tested, so accepted and refused requests both refresh the quota
      // snapshot.
      record_simulation_rate_limit(ctx.services, failure.rate_limit_limit,
                                   failure.rate_limit_remaining, failure.rate_limit_reset);
      if (response.is_success()) {
        ctx.consecutive_outages = 0;
        simulation_log()->info("[sim] POST /simulations 成功: status={}", response.status);
        if (auto id = simulation_id_from(response.headers)) return id;
        // The platform accepted the request but named nothing to poll. The expression ends as a
        // failed submission instead of going round to a second POST.
        auto recorded = record_expression(
            ctx, task,
            {.new_status = expression_status::kSubmitFailed,
             .failure_reason = std::string("平台没有返回回测编号"),
             .last_error = std::string("平台没有返回回测编号，无法继续查询结果")});
        if (!recorded) return tl::unexpected(recorded.error());
        return std::nullopt;
      }
      failure.message = "POST /simulations returned error status";
      failure.status = response.status;
      failure.detail = failure_detail(response.body);
    }

    // Empty when the call got no answer or the body was blank, so none of the text tests below can
    // match then.
    const std::string detail = failure.detail.value_or("");
    // The platform's own answer may carry the face-check demand too.
    if (contains(detail, wqb::session::kFaceCheckRequiredText)) {
      if (auto st = pause_run_for_biometric(ctx, kBiometricPauseText); !st) {
        return tl::unexpected(st.error());
      }
      return std::nullopt;
    }

    // Tested ahead of the outage statuses, so a quota refusal is not taken for an unreachable
    // platform, whatever status it came with. It also resets the outage count, since the platform
    // did answer.
    if (failure.status && (contains(detail, "CONCURRENT_SIMULATION_LIMIT_EXCEEDED") ||
                           contains(detail, "SIMULATION_LIMIT_EXCEEDED"))) {
      ctx.consecutive_outages = 0;
      const std::int64_t secs =
          quota_wait_seconds(ctx.timing(), failure.retry_after, failure.rate_limit_reset);
      // The request took time, so the run's status is read again: a run stopped meanwhile gets
      // neither the retry status nor the waiting text.
      auto still = ctx.still_running();
      if (!still) return tl::unexpected(still.error());
      if (!*still) return std::nullopt;
      // The row goes to submit_retry before the sleep, not after it. If the sleep is cut short,
      // the expression is still one that begin_run_pass selects, and the stage text shows the wait
      // while it lasts.
      auto recorded = record_expression(ctx, task,
                                        {.new_status = expression_status::kSubmitRetry,
                                         .failure_reason = std::string(kQuotaReason),
                                         .last_error = format_brain_request_failure(failure)},
                                        fmt::format(kQuotaStage, secs));
      if (!recorded) return tl::unexpected(recorded.error());
      if (!*recorded) return std::nullopt;
      if (!ctx.sleep(std::chrono::seconds(secs))) return std::nullopt;
      continue;
    }

    // The status is set whenever the call was answered, so it can be read here; an unanswered call
    // is judged by its error instead.
    const bool outage = call.kind == Kind::kFailed ? is_platform_outage_error(call.error)
                                                   : is_platform_outage_status(*failure.status);
    if (outage) {
      // consecutive_outages is not reset on this path, unlike after a success, a quota refusal or
      // a final refusal, so outages in successive rounds can add up towards a limit.
      auto again =
          wait_after_outage(ctx, task, format_brain_request_failure(failure), failure.retry_after);
      if (!again) return tl::unexpected(again.error());
      if (!*again) return std::nullopt;
      continue;
    }

    // A verdict on the expression: the platform refused it.
    ctx.consecutive_outages = 0;
    // The reason is the platform's own detail and may be empty; last_error holds the formatted
    // failure. There is no further round, so this result stands for the expression.
    auto recorded = record_expression(ctx, task,
                                      {.new_status = expression_status::kInvalid,
                                       .failure_reason = detail,
                                       .last_error = format_brain_request_failure(failure)});
    if (!recorded) return tl::unexpected(recorded.error());
    return std::nullopt;
  }
}

}  // namespace signalyard::app_service::stage_runner::detail
