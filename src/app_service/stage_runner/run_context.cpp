/*
 * Carries a run's state changes from the loop to the database, the counter cache and the event
 * sink, and turns platform answers into waits, pauses or stops. Writes go through the loop's
 * shared connection inside a busy retry, and the connection is asked for again on each attempt. An
 * expression's change is built from its TaskState, written as a compare-and-set, and copied back
 * into the TaskState only once written, so the next change expects what the row now holds. In most
 * helpers an answer of false means leave quietly, while an error means the write or read itself
 * failed; ctx.end tells the loop why a task gave the run up.
 */
#include "app_service/stage_runner/run_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app_service/stage_runner/run_control.h"
#include "wqb/session/manager.h"
#include "wqb/session/pinned_call.h"

namespace signalyard::app_service::stage_runner {

std::string format_brain_request_failure(const BrainRequestFailure& f) {
  if (f.status && f.detail) {
    return fmt::format("{} (status: {}, detail: {})", f.message, *f.status, *f.detail);
  }
  if (f.status) return fmt::format("{} (status: {})", f.message, *f.status);
  if (f.detail) return fmt::format("{} (detail: {})", f.message, *f.detail);
  return f.message;
}

bool is_biometric_required_error(const common::Error& error) {
  return error.is(common::ErrorKind::kFaceCheck);
}

bool is_platform_outage_status(std::uint16_t status) {
  return wqb::session::is_outage_status(status);
}

bool is_platform_outage_error(const common::Error& error) {
  return wqb::session::is_outage_error(error);
}

// The pause grows from the count of outages in a row, so callers must count the current outage
// before asking; the platform's own retry_after is weighed in by the backoff, under its separate
// maximum.
std::chrono::milliseconds outage_wait(const RunnerTiming& timing, std::optional<double> retry_after,
                                      int consecutive_outages) {
  const wqb::session::OutageBackoff backoff{timing.outage_first_wait, timing.outage_max_wait,
                                            timing.outage_retry_after_max};
  return backoff.pause(consecutive_outages, retry_after);
}

// A usable retry_after wins over reset_seconds, and the default serves when neither is at least
// one second. With a maximum of 60 and a default of 30: retry_after 2.3 gives 3, 500 gives 60, 0
// with reset_seconds 10 gives 10, and nothing at all gives 30.
std::int64_t quota_wait_seconds(const RunnerTiming& timing, std::optional<double> retry_after,
                                std::optional<std::int32_t> reset_seconds) {
  // duration_cast drops fractions, so a setting below one second would become 0; the floor of 1
  // keeps the clamp's bounds in order and the wait above zero.
  const std::int64_t max_secs = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(timing.quota_max_wait).count());
  std::int64_t secs = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(timing.quota_default_wait).count());
  if (retry_after && std::isfinite(*retry_after) && std::ceil(*retry_after) >= 1) {
    // Compared as doubles before the cast, because converting a double too large for int64 is
    // undefined behaviour.
    secs = *retry_after >= static_cast<double>(max_secs)
               ? max_secs
               : static_cast<std::int64_t>(std::ceil(*retry_after));
  } else if (reset_seconds && *reset_seconds >= 1) {
    secs = *reset_seconds;
  }
  // Needed for the other two sources: reset_seconds and the default have not been held to the
  // maximum yet.
  return std::clamp<std::int64_t>(secs, 1, max_secs);
}

namespace detail {

void RunContext::emit_runs() const {
  if (services.events != nullptr) services.events->emit(in.runs_event, nullptr);
}

void RunContext::emit_concurrency() const {
  if (services.events != nullptr) emit_task_concurrency_updated(*services.events);
}

storage::WorkspaceAccess RunContext::store() {
  if (!db) {
    auto opened = storage::open_workspace_database(in.paths);
    // The open error is dropped and db stays empty, so the next call tries to open again.
    if (!opened) return in.paths;
    db = std::move(*opened);
  }
  return *db;
}

common::Result<bool> RunContext::stage(const RunStage& stage) {
  if (stopping()) return false;
  // The retry wraps the whole unsynced write, so each attempt calls store() afresh and picks up a
  // new connection if the last attempt dropped it.
  return retrying([&] {
    return unsynced([&](storage::WorkspaceAccess workspace) {
      return update_running_run_stage(std::move(workspace), in.run_id, stage);
    });
  });
}

common::Result<bool> RunContext::progress() {
  if (stopping()) return false;
  return retrying([&] { return write_running_run_progress(store(), in.run_id, cache); });
}

common::Result<bool> RunContext::stage_and_progress(const RunStage& stage) {
  if (stopping()) return false;
  return retrying([&] {
    return unsynced([&](storage::WorkspaceAccess workspace) {
      return write_running_stage_and_progress(std::move(workspace), in.run_id, stage, cache);
    });
  });
}

common::Result<bool> RunContext::still_running() {
  if (stopping()) return false;
  // Two layers to unwrap: the outer one is a failed read, passed on as an error; the inner one is
  // empty when there is no status, which answers false.
  auto status = retrying([&] { return read_step_run_status(store(), in.run_id); });
  if (!status) return tl::unexpected(status.error());
  return *status && **status == run_status::kRunning;
}

namespace {

// How long the write of an accepted simulation id is tried again on a busy database, also
// after a stop request (the program's exit waits for the loop meanwhile).
constexpr std::chrono::seconds kAcceptedIdBusyWait{30};

// The two old statuses serve different ends: old_status tells the counters which state is left,
// expected_stored_status is what the row must still hold. They differ after a change made with
// persist false.
ExpressionStatusUpdate update_for(const TaskState& task, const ExpressionChange& change) {
  ExpressionStatusUpdate u;
  u.row_id = task.row.id;
  u.expression = task.row.expression;
  u.sequence_no = task.row.sequence_no;
  u.old_status = task.current_status;
  u.new_status = std::string(change.new_status);
  u.simulation_id = change.simulation_id;
  u.alpha_id = change.alpha_id;
  u.failure_reason = change.failure_reason;
  u.last_error = change.last_error;
  u.persist = change.persist;
  u.expected_stored_status = task.stored_status;
  u.retry_count = change.retry_count;
  return u;
}

}  // namespace

common::Result<bool> change_expression(RunContext& ctx, TaskState& task,
                                       const ExpressionChange& change) {
  if (ctx.stopping()) return false;
  // Built once, outside the retry, so repeated attempts expect the same stored status.
  const ExpressionStatusUpdate u = update_for(task, change);
  auto written =
      ctx.retrying([&] { return update_run_expression_status_if(ctx.store(), ctx.cache, u); });
  if (!written) return tl::unexpected(written.error());
  if (!*written) return false;
  task.current_status = u.new_status;
  // With persist false only current_status moves; stored_status keeps the old value, so the next
  // compare-and-set still matches the untouched row.
  if (change.persist) task.stored_status = u.new_status;
  return true;
}

// Unlike change_expression, this moves both statuses without looking at change.persist. A busy
// retry runs the whole update again, so `first` must bear being run more than once.
common::Result<bool> record_expression(RunContext& ctx, TaskState& task,
                                       const ExpressionChange& change,
                                       const std::optional<RunStage>& stage,
                                       const TransactionStep& first) {
  if (ctx.stopping()) return false;
  const ExpressionStatusUpdate u = update_for(task, change);
  auto written = ctx.retrying([&] {
    return update_expression_and_progress_if(ctx.store(), ctx.cache, u, ctx.in.run_id, stage,
                                             first);
  });
  if (!written) return tl::unexpected(written.error());
  if (!*written) return false;
  task.current_status = u.new_status;
  task.stored_status = u.new_status;
  ctx.emit_runs();
  return true;
}

BrainCall call_brain(const RunContext& ctx, std::string_view label, common::HttpRequest request) {
  // No stop token in the policy: a stop must not drop the answer to a POST /simulations (its
  // id is recorded first); the poll checks the token itself after the call.
  static const wqb::session::RetryPolicy kOneAttempt;
  const wqb::session::PinnedUser user{.user_id = ctx.in.workspace_user_id,
                                      .other_user_text = kStoppedRunStage,
                                      .sign_in_first = true};
  if (ctx.timing().request_timeout) request.timeout = *ctx.timing().request_timeout;
  auto response =
      wqb::session::call_pinned_brain(ctx.in.brain, user, kOneAttempt, label, std::move(request));
  BrainCall out;
  if (response) {
    out.kind = BrainCall::Kind::kAnswer;
    out.response = std::move(*response);
  } else if (response.error().is(common::ErrorKind::kOtherUser)) {
    // The error stays default here; callers must go by the kind alone.
    out.kind = BrainCall::Kind::kWrongUser;
  } else {
    out.kind = is_biometric_required_error(response.error()) ? BrainCall::Kind::kFaceCheck
                                                             : BrainCall::Kind::kFailed;
    out.error = std::move(response.error());
  }
  return out;
}

common::Status pause_run_for_biometric(RunContext& ctx, std::string_view message) {
  // Set before any write, so the loop sees the pause as the reason even when a write below fails.
  ctx.end = RunEnd::kPaused;
  // The loop's counters first: the qualified counts and the current expression are not
  // recounted, and after the pause the run takes no progress write.
  if (auto written = ctx.progress(); !written) return tl::unexpected(written.error());
  auto paused = stop_run(ctx.store(), ctx.in.run_id, run_status::kWaitingBiometric, message,
                         stop_reason::kFaceCheck, {run_status::kRunning}, ctx.busy_retry());
  if (!paused) return tl::unexpected(paused.error());
  ctx.emit_runs();
  ctx.emit_concurrency();
  if (auto url = wqb::session::pending_biometric_url(*ctx.in.brain.session_manager);
      url && ctx.services.events != nullptr) {
    common::EventPayload payload = common::EventPayload::object();
    payload["message"] = std::string(message);
    payload["biometricUrl"] = *url;
    ctx.services.events->emit("brain:biometric-required", payload);
  }
  return {};
}

// The outcome of stop_run is dropped, since the caller gets no result; ctx.end carries the reason.
// When a stop is already requested, only that reason is set, with no write or event.
void give_up_for_other_user(RunContext& ctx) {
  ctx.end = RunEnd::kWrongUser;
  if (ctx.stopping()) return;
  (void)stop_run(ctx.store(), ctx.in.run_id, run_status::kStopped, kStoppedRunStage,
                 stop_reason::kOtherUser, {run_status::kRunning}, ctx.busy_retry());
  ctx.emit_runs();
  ctx.emit_concurrency();
}

common::Result<bool> wait_after_outage(RunContext& ctx, TaskState& task,
                                       const std::string& last_error,
                                       std::optional<double> retry_after) {
  if (ctx.stopping()) return false;
  // Counted before the test: with outage_limit 3, the first two outages wait and the third ends
  // the run without touching the row.
  ++ctx.consecutive_outages;
  if (ctx.consecutive_outages >= ctx.timing().outage_limit) {
    ctx.end = RunEnd::kOutageLimit;
    return false;
  }
  const auto wait = outage_wait(ctx.timing(), retry_after, ctx.consecutive_outages);
  auto recorded = record_expression(ctx, task,
                                    {.new_status = expression_status::kSubmitRetry,
                                     .failure_reason = std::string(kOutageFailureReason),
                                     .last_error = last_error});
  // Returns before sleeping when the row was not changed, so no time is spent waiting for an
  // expression that is no longer this task's.
  if (!recorded || !*recorded) return recorded;
  return ctx.sleep(wait);
}

// Has no stop check before the write, unlike the other recording helpers. False therefore does not
// mean nothing was written: the id may be stored and the task must still be left.
common::Result<bool> record_accepted_simulation(RunContext& ctx, TaskState& task,
                                                const std::string& simulation_id,
                                                std::optional<std::string> failure_reason,
                                                const RunStage& stage) {
  // The id comes first, even past a stop: a row that holds it is polled again later, never
  // posted again.
  ExpressionChange change{.new_status = expression_status::kRunning,
                          .simulation_id = simulation_id,
                          .failure_reason = std::move(failure_reason)};
  // Its busy retry goes on past a stop for a while, for the same reason.
  const storage::BusyRetry keep_the_id{.give_up_after = kAcceptedIdBusyWait};
  // Uses keep_the_id rather than ctx.retrying, whose stop token would end the attempts early.
  const ExpressionStatusUpdate u = update_for(task, change);
  auto written = keep_the_id.run([&] {
    return update_expression_and_progress_if(ctx.store(), ctx.cache, u, ctx.in.run_id, stage);
  });
  if (!written) return tl::unexpected(written.error());
  if (!*written) {
    // The compare-and-set failed, so the id is written by row id alone, without a status, counters
    // or progress.
    if (auto st = keep_the_id.run([&] {
          return store_expression_simulation_id(ctx.store(), task.row.id, simulation_id);
        });
        !st) {
      return tl::unexpected(st.error());
    }
    return false;
  }
  // Updated before the stop check, so the task matches the row even when the answer is false.
  task.current_status = u.new_status;
  task.stored_status = u.new_status;
  if (ctx.stopping()) return false;
  ctx.emit_runs();
  return true;
}

}  // namespace detail
}  // namespace signalyard::app_service::stage_runner
