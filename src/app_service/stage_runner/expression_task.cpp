// The expression task: one expression from submission through polling to its final status.
#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <limits>

#include "app_service/stage_runner/run_context.h"
#include "common/log.h"
#include "common/unicode.h"
#include "wqb/client/simulation.h"
#include "wqb/session/retry_after.h"

namespace signalyard::app_service::stage_runner {

namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// Absent, empty and white-space-only ids are treated alike as missing.
bool blank(const std::optional<std::string>& text) {
  return !text || common::trim_white_space(*text).empty();
}

// Shortest decimal form; an integral value without a decimal point.
std::string shortest(double value) { return fmt::format("{}", value); }

// True when no time was kept yet, later once the gap is reached. The caller must store the new
// time itself. With a gap of 30 s and a mark at 100 s, 129 s is too early and 130 s is due.
bool at_least(const std::optional<Clock::time_point>& since, Clock::time_point now,
              std::chrono::milliseconds gap) {
  return !since || now - *since >= gap;
}

wqb::client::SimulationRequestDto build_request(const StepRun& run, const StepRunExpression& row) {
  wqb::client::SimulationRequestDto request;
  request.type = "REGULAR";
  // The defaults come first so that settings the run does not carry still have a value; the
  // assignments below must follow them.
  request.settings = wqb::client::default_simulation_settings();
  request.settings.instrument_type = run.instrument_type;
  request.settings.region = run.region;
  request.settings.universe = run.universe;
  request.settings.neutralization = run.neutralization;
  // The stored delay is unsigned and 64 bits wide. It is capped before it is narrowed, so
  // 3000000000 becomes 2147483647 and not a negative number.
  request.settings.delay = static_cast<std::int32_t>(
      std::min<std::uint64_t>(run.delay, std::numeric_limits<std::int32_t>::max()));
  request.settings.decay = row.decay;
  request.regular = row.expression;
  return request;
}

// Takes one expression through dispatching, submission or reattachment, polling and the final
// verdict. The current simulation id is kept in the object because a resubmission replaces it. A
// false inside a Result<bool> means that the task should leave quietly, and a Status then reports
// success. Real errors travel up to run_expression_task, which passes them to handle_error for the
// retry decision.
class ExpressionTask {
 public:
  ExpressionTask(RunContext& ctx, const StepRun& run, const StepRunExpression& row)
      : ctx_(ctx), task_{run, row, row.status, row.status}, request_(build_request(run, row)) {}

  common::Status process();
  void handle_error(const common::Error& error);

 private:
  std::string text(const char* format) const { return fmt::format(fmt::runtime(format), seq()); }
  // "第 {seq} 条{detail}", with its fields.
  RunStage at(const char* detail, std::optional<std::string_view> kind = std::nullopt) const {
    return RunStage::at_expression(seq(), detail, kind);
  }
  std::uint64_t seq() const { return task_.row.sequence_no; }

  // Stage text then the run-list event; false: leave.
  common::Result<bool> announce(const RunStage& stage) {
    auto staged = ctx_.stage(stage);
    if (!staged || !*staged) return staged;
    ctx_.emit_runs();
    return true;
  }

  common::Status poll();
  // Each returns false when the task is over.
  common::Result<bool> on_progress(double progress);
  common::Status on_error(const wqb::client::SimulationSnapshot& s);
  common::Status on_warning(const wqb::client::SimulationSnapshot& s);
  common::Result<bool> on_completed(const wqb::client::SimulationSnapshot& s);
  common::Status give_up_without_alpha(const std::optional<std::string>& alpha_id);

  RunContext& ctx_;
  TaskState task_;
  wqb::client::SimulationRequestDto request_;
  std::string simulation_id_;
  // Set after the one automatic resubmission; the next stall is then final.
  bool resubmitted_ = false;
  // The last progress seen and, below, the time it last changed. Together they detect a stall, and
  // both are cleared when a new simulation replaces the old one.
  std::optional<double> last_progress_;
  std::optional<Clock::time_point> stall_clock_;
  // This and the next two clocks hold when each waiting text was last shown, so that not every
  // poll rewrites the stage.
  std::optional<Clock::time_point> wait_text_clock_;
  std::optional<Clock::time_point> alpha_id_text_clock_;
  std::optional<Clock::time_point> details_text_clock_;
  // Set at the first completed answer and not moved again, so the wait for the alpha id and the
  // wait for its details share one bound.
  std::optional<Clock::time_point> finished_clock_;
};

// Passes an error up and leaves the calling function on false. The empty return fits both result
// types used here: as a Status it reads as success, as a Result<bool> it reads as false.
#define SY_TRY_BOOL(expr)                                       \
  do {                                                          \
    auto sy_result_ = (expr);                                   \
    if (!sy_result_) return tl::unexpected(sy_result_.error()); \
    if (!*sy_result_) return {};                                \
  } while (0)

common::Status ExpressionTask::process() {
  // The counters first (the row keeps its status), then the stage text and the counters in
  // one write that also tells whether the run is still running.
  SY_TRY_BOOL(change_expression(ctx_, task_,
                                {.new_status = expression_status::kDispatching, .persist = false}));
  SY_TRY_BOOL(ctx_.stage_and_progress(text("正在把第 {} 条表达式交给平台回测")));
  ctx_.emit_runs();

  const RunStage accepted_text = at("已提交，正在等待平台回测结果", stage_kind::kWaiting);
  if (!blank(task_.row.simulation_id)) {
    // Posted before (a task error, a restart or a crash came between): follow that simulation.
    simulation_id_ = *task_.row.simulation_id;
  } else {
    auto submitted = submit_run_simulation(ctx_, task_, request_, true);
    if (!submitted) return tl::unexpected(submitted.error());
    // No id and no error: there is nothing to poll, so the task ends without counting as a failed
    // attempt.
    if (!*submitted) return {};
    simulation_id_ = **submitted;
  }
  // A simulation found on the row and one just posted meet here and are recorded in the same way.
  SY_TRY_BOOL(record_accepted_simulation(ctx_, task_, simulation_id_, std::nullopt, accepted_text));
  // The accepted text was just recorded, so the clock starts now and holds the next waiting text
  // back for a full interval.
  wait_text_clock_ = ctx_.now();
  return poll();
}

common::Status ExpressionTask::poll() {
  using Kind = BrainCall::Kind;
  const std::string label = wqb::client::simulation_poll_label(simulation_id_);
  for (;;) {
    // Asked before each request, so that a run which is no longer running causes no further poll.
    auto running = ctx_.still_running();
    if (!running) return tl::unexpected(running.error());
    if (!*running) return {};

    if (at_least(wait_text_clock_, ctx_.now(), ctx_.timing().wait_text_interval)) {
      wait_text_clock_ = ctx_.now();
      SY_TRY_BOOL(announce(at("正在等待平台回测结果", stage_kind::kWaiting)));
    }

    auto request =
        wqb::client::simulation_poll_request(ctx_.in.brain.config.api_base_url, simulation_id_);
    if (!request) return tl::unexpected(std::move(request.error()));
    request->stop_token = ctx_.stop;
    auto call = call_brain(ctx_, label, std::move(*request));
    // The request carries the stop token and may have been cut short by it. This check comes
    // before the answer is judged, so such a call is not taken for an outage or a failure.
    if (ctx_.stopping()) return {};
    // A wrong user or a face check says nothing about the expression, so these exits do not raise
    // its retry count.
    if (call.kind == Kind::kWrongUser) {
      give_up_for_other_user(ctx_);
      return {};
    }
    if (call.kind == Kind::kFaceCheck) return pause_run_for_biometric(ctx_, kBiometricPauseText);
    if (call.kind == Kind::kFailed) {
      // After an outage the same simulation is polled again. Other failures leave through
      // handle_error, and the simulation id stays on the row, so a later attempt can follow it
      // instead of posting again.
      if (!is_platform_outage_error(call.error)) return tl::unexpected(call.error);
      SY_TRY_BOOL(wait_after_outage(ctx_, task_, call.error.message(), std::nullopt));
      continue;
    }
    const auto& response = call.response;
    if (!response.is_success()) {
      const std::string refused =
          fmt::format("GET /simulations/{} returned HTTP {}", simulation_id_, response.status);
      // A 503 waits, for as long as Retry-After asks within the cap, and polls again; a 404 fails
      // this attempt.
      if (!is_platform_outage_status(response.status)) return common::fail(refused);
      SY_TRY_BOOL(wait_after_outage(ctx_, task_, refused,
                                    wqb::session::parse_retry_after_seconds(response.headers)));
      continue;
    }
    auto snapshot = wqb::client::read_simulation_poll_answer(response.body, simulation_id_);
    if (!snapshot) return tl::unexpected(snapshot.error());
    // Reset only after the body was read, so a success status with an unreadable body does not
    // break a series of outages here.
    ctx_.consecutive_outages = 0;
    if (task_.current_status == expression_status::kSubmitRetry) {
      // The platform answers again after an outage: the simulation is being followed.
      SY_TRY_BOOL(record_expression(
          ctx_, task_,
          {.new_status = expression_status::kRunning, .simulation_id = simulation_id_}));
    }

    // Progress, error and warning are matched by name; any other status word is handled as
    // completed.
    if (snapshot->status == "progress") {
      SY_TRY_BOOL(on_progress(snapshot->progress));
    } else if (snapshot->status == "error") {
      return on_error(*snapshot);
    } else if (snapshot->status == "warning") {
      return on_warning(*snapshot);
    } else {
      SY_TRY_BOOL(on_completed(*snapshot));
    }
    // Reached after progress, and after a completed answer whose alpha is not ready yet. A stop
    // request during the pause ends the task.
    if (!ctx_.sleep(ctx_.timing().poll_interval)) return {};
  }
}

common::Result<bool> ExpressionTask::on_progress(double progress) {
  const auto now = ctx_.now();
  // The first reading, or a change in either direction, restarts the stall clock. After 0.30, a
  // reading of 0.35 restarts it; further readings of 0.35 let it run until `stall_after` is
  // reached.
  if (!last_progress_ ||
      std::fabs(*last_progress_ - progress) > std::numeric_limits<double>::epsilon()) {
    last_progress_ = progress;
    stall_clock_ = now;
    return true;
  }
  if (!stall_clock_) stall_clock_ = now;
  if (now - *stall_clock_ < ctx_.timing().stall_after) return true;

  // The replacement has stalled too. The expression becomes invalid and false ends the polling,
  // while the run can go on with its next expression.
  if (resubmitted_) {
    auto recorded = record_expression(
        ctx_, task_,
        {.new_status = expression_status::kInvalid,
         .simulation_id = simulation_id_,
         .failure_reason = std::string("平台回测长时间没有进展，自动重试后仍未恢复"),
         .last_error =
             fmt::format("simulation progress stalled twice, simulation_id={}, progress={}",
                         simulation_id_, shortest(progress))},
        at("回测长时间没有进展，已先标记为失败"));
    if (!recorded) return tl::unexpected(recorded.error());
    return false;
  }

  const std::string stalled = "平台回测长时间没有进展，正在自动重新提交";
  // The status write comes before the new post: if it reports false, the task leaves and no second
  // simulation is started.
  SY_TRY_BOOL(record_expression(ctx_, task_,
                                {.new_status = expression_status::kSubmitRetry,
                                 .simulation_id = simulation_id_,
                                 .failure_reason = stalled},
                                stalled));
  auto submitted = submit_run_simulation(ctx_, task_, request_, false);
  if (!submitted) return tl::unexpected(submitted.error());
  if (!*submitted) return false;
  simulation_id_ = **submitted;
  resubmitted_ = true;
  // The new simulation is measured from nothing. With the old values kept, a first reading equal
  // to the old progress would count as a stall at once.
  last_progress_.reset();
  stall_clock_.reset();
  wait_text_clock_ = ctx_.now();
  return record_accepted_simulation(ctx_, task_, simulation_id_,
                                    std::string("已重新提交，继续等平台回测结果"),
                                    at("已重新提交，正在重新等结果"));
}

common::Status ExpressionTask::on_error(const wqb::client::SimulationSnapshot& s) {
  // The platform's message comes first, then its raw status, then a fixed text: no message and a
  // raw status of ERROR gives ERROR as the reason.
  const std::string reason = s.message ? *s.message : s.raw_status.value_or("平台回测失败");
  auto recorded = record_expression(
      ctx_, task_,
      {.new_status = expression_status::kInvalid,
       .simulation_id = simulation_id_,
       .failure_reason = reason,
       .last_error = fmt::format(
           "simulation returned business error, simulation_id={}, status={}, message={}",
           simulation_id_, s.raw_status.value_or("UNKNOWN"), s.message.value_or(""))},
      at("回测失败，已归到失败列表"));
  // A false answer is not told apart from true, since the task is over in both cases.
  if (!recorded) return tl::unexpected(recorded.error());
  return {};
}

common::Status ExpressionTask::on_warning(const wqb::client::SimulationSnapshot& s) {
  const std::string reason =
      s.message ? *s.message : s.raw_status.value_or("平台提示这条不适合继续使用");
  // Must come before the row is closed. If handling the alpha ends or pauses the run, `ctx_.end`
  // is set and the row is left as it is, with its simulation id, instead of becoming invalid.
  if (!blank(s.alpha)) handle_warning_alpha(ctx_, task_.run, *s.alpha);
  if (ctx_.end != RunEnd::kNone) return {};
  auto recorded = record_expression(
      ctx_, task_,
      {.new_status = expression_status::kInvalid,
       .simulation_id = simulation_id_,
       .alpha_id = s.alpha,
       .failure_reason = reason,
       .last_error =
           fmt::format("simulation returned warning, simulation_id={}, status={}, message={}",
                       simulation_id_, s.raw_status.value_or("WARNING"), s.message.value_or(""))},
      at("平台给出警告，已归到失败列表"));
  if (!recorded) return tl::unexpected(recorded.error());
  return {};
}

// A blank alpha id is passed on as absent, which keeps the stored column value; the error text
// still shows the id as it arrived.
common::Status ExpressionTask::give_up_without_alpha(const std::optional<std::string>& alpha_id) {
  auto recorded = record_expression(
      ctx_, task_,
      {.new_status = expression_status::kInvalid,
       .simulation_id = simulation_id_,
       .alpha_id = blank(alpha_id) ? std::nullopt : alpha_id,
       .failure_reason = std::string("平台回测已结束，但一直拿不到 Alpha 结果"),
       .last_error =
           fmt::format("simulation finished without a usable alpha, simulation_id={}, alpha_id={}",
                       simulation_id_, alpha_id.value_or(""))});
  if (!recorded) return tl::unexpected(recorded.error());
  return {};
}

common::Result<bool> ExpressionTask::on_completed(const wqb::client::SimulationSnapshot& s) {
  const auto now = ctx_.now();
  if (!finished_clock_) finished_clock_ = now;
  // At the first completed answer the difference is 0, so with a positive bound a missing alpha id
  // gets at least one more poll.
  const bool past_bound = now - *finished_clock_ >= ctx_.timing().alpha_bound;

  if (blank(s.alpha)) {
    if (past_bound) {
      if (auto st = give_up_without_alpha(s.alpha); !st) return tl::unexpected(st.error());
      return false;
    }
    if (at_least(alpha_id_text_clock_, now, ctx_.timing().wait_text_interval)) {
      alpha_id_text_clock_ = now;
      return announce(RunStage::waiting("回测已完成，正在等待平台生成 Alpha 编号"));
    }
    return true;
  }

  SY_TRY_BOOL(ctx_.stage("已拿到结果，正在获取 Alpha 详细信息"));
  // The completed update is handed over, not written here, so that the alpha and the completion
  // are stored together. Completing the row first could leave it without its alpha if the fetch
  // then failed.
  auto handled = handle_completed_alpha(ctx_, task_, *s.alpha,
                                        {.new_status = expression_status::kCompleted,
                                         .simulation_id = simulation_id_,
                                         .alpha_id = s.alpha});
  if (!handled) return tl::unexpected(handled.error());
  switch (handled->outcome) {
    case AlphaHandling::kLeave:
    case AlphaHandling::kStored:  // stored with the expression's completion
      return false;
    case AlphaHandling::kFetchFailed:
      // Tested before the time bound, because polling on cannot satisfy a face check. Other fetch
      // errors can mean that the details are not ready, so they are tried again until the bound.
      if (is_biometric_required_error(handled->fetch_error)) {
        if (auto st = pause_run_for_biometric(ctx_, kBiometricPauseText); !st) {
          return tl::unexpected(st.error());
        }
        return false;
      }
      // The clock is read again because the fetch itself took time; `now` from the start of the
      // call could miss a bound that has passed meanwhile.
      if (ctx_.now() - *finished_clock_ >= ctx_.timing().alpha_bound) {
        if (auto st = give_up_without_alpha(s.alpha); !st) return tl::unexpected(st.error());
        return false;
      }
      if (at_least(details_text_clock_, ctx_.now(), ctx_.timing().wait_text_interval)) {
        details_text_clock_ = ctx_.now();
        return announce(RunStage::waiting("平台结果还没完全准备好，正在等待详情补齐"));
      }
      return true;
  }
  return false;
}

// The last step of a failed attempt. The results of its writes are dropped, as there is no one
// left to report to; the next pass reads the rows again.
void ExpressionTask::handle_error(const common::Error& error) {
  // An end that is already decided must not be overwritten, and it does not count as a failed
  // attempt.
  if (ctx_.stopping() || ctx_.end != RunEnd::kNone) return;
  ctx_.renew_connection();
  std::optional<std::int64_t> retries;
  if (auto count =
          ctx_.retrying([&] { return read_expression_retry_count(ctx_.store(), task_.row.id); });
      count && *count) {
    retries = **count + 1;
  }
  // With a limit of 3, a stored count of 1 becomes 2 and the row waits in submit_retry; a stored 2
  // becomes 3 and the row turns invalid. When the count could not be read, `retries` is empty: the
  // expression is not given up and the stored count stays.
  const bool give_up = retries && *retries >= ctx_.timing().task_error_limit;
  (void)change_expression(
      ctx_, task_,
      {.new_status = give_up ? expression_status::kInvalid : expression_status::kSubmitRetry,
       .failure_reason = give_up ? fmt::format("自动重试 {} 次后仍然失败，已归到失败列表",
                                               ctx_.timing().task_error_limit)
                                 : std::string("刚才处理失败了，稍后会自动再试一次"),
       .last_error = error.message(),
       .retry_count = retries});
  (void)ctx_.progress();
}

}  // namespace

void run_expression_task(RunContext& ctx, const StepRun& run, const StepRunExpression& row) {
  ExpressionTask task(ctx, run, row);
  common::Status outcome;
  // Exceptions become ordinary errors here, so one expression does not end the run and its failure
  // counts as a retry. handle_error is called outside the try; a standard exception from it
  // reaches run_stage_loop, which stops the run.
  try {
    outcome = task.process();
  } catch (const std::exception& e) {
    outcome = common::fail(std::string("expression task failed: ") + e.what());
  } catch (...) {
    outcome = common::fail("expression task failed");
  }
  if (!outcome) task.handle_error(outcome.error());
}

}  // namespace detail
}  // namespace signalyard::app_service::stage_runner
