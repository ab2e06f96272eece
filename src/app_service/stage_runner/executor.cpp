// The run loop.
#include "app_service/stage_runner/executor.h"

#include <fmt/format.h>

#include <exception>

#include "app_service/stage_runner/run_context.h"
#include "app_service/stage_runner/run_control.h"
#include "common/log.h"
#include "common/unicode.h"
#include "storage/database.h"

namespace signalyard::app_service::stage_runner {
namespace {

using detail::RunContext;
using detail::RunEnd;

const std::shared_ptr<spdlog::logger>& executor_log() {
  static const auto logger = common::logger("signalyard_lib::app_service::stage_runner::executor");
  return logger;
}

// Ends the loop without touching the run's row; only the page is told, about the runs and the
// concurrency figures.
void end_quietly(const RunContext& ctx) {
  ctx.emit_runs();
  ctx.emit_concurrency();
}

// The error path: the run stops with `stage` (only from queued or running), its open
// expressions stop, its totals are recounted and TaskFailed goes out. After a stop request
// nothing is written. The writes go through a new connection.
void stop_on_error(RunContext& ctx, std::string_view stage, std::string_view stop_kind,
                   std::string_view reason) {
  ctx.renew_connection();
  if (!ctx.stopping()) {
    auto stopped = stop_run(ctx.store(), ctx.in.run_id, run_status::kStopped, stage, stop_kind,
                            {run_status::kQueued, run_status::kRunning}, ctx.busy_retry());
    // `*stopped` is false when the run was neither queued nor running any more. Something else has
    // then ended it, so no failure is announced. The page events below go out either way.
    if (stopped && *stopped && ctx.services.notifications) {
      if (auto run = ctx.retrying([&] { return load_step_run(ctx.store(), ctx.in.run_id); });
          run && *run) {
        notifications::TaskFailedNotification n;
        n.stage = (*run)->step_name;
        n.run_id = (*run)->id;
        n.dataset_id = (*run)->dataset_id;
        n.neutralization = (*run)->neutralization;
        n.reason = std::string(reason);
        ctx.services.notifications->task_failed(n);
      }
    }
  }
  end_quietly(ctx);
}

// The full error text goes to the log only; the stored stage and the notification carry fixed
// texts.
void fail_run(RunContext& ctx, const common::Error& error) {
  executor_log()->warn("[sim] run {} stopped after an error ({}): {}", ctx.in.run_id,
                       stop_reason::kInternalError, error.full_text());
  stop_on_error(ctx, kInterruptedRunStage, stop_reason::kInternalError, kTaskFailedReason);
}

void complete_run(RunContext& ctx) {
  // The counters must be written before the status changes. Progress is stored only while the run
  // is running, so after the step to completed the last counts would be lost.
  auto written = ctx.progress();
  if (!written) return fail_run(ctx, written.error());
  if (!*written) return end_quietly(ctx);
  auto completed = ctx.retrying([&] {
    return transition_step_run_status(ctx.store(), ctx.in.run_id, {run_status::kRunning},
                                      run_status::kCompleted, "本轮任务已全部跑完", true,
                                      std::nullopt);
  });
  if (!completed) return fail_run(ctx, completed.error());
  if (!*completed) return end_quietly(ctx);
  // Read again after the transition, so that the notification reports the stored totals and the
  // finish time.
  auto run = ctx.retrying([&] { return load_step_run(ctx.store(), ctx.in.run_id); });
  if (!run) return fail_run(ctx, run.error());
  if (*run && ctx.services.notifications) {
    const StepRun& r = **run;
    notifications::TaskCompletedNotification n;
    n.stage = r.step_name;
    n.run_id = r.id;
    n.dataset_id = r.dataset_id;
    n.neutralization = r.neutralization;
    n.elapsed = format_elapsed_text(r.created_at, r.finished_at);
    n.scheduled_count = r.total_scheduled;
    n.completed_count = r.total_completed;
    n.invalid_count = r.total_invalid;
    n.qualified_count = r.total_qualified;
    ctx.services.notifications->task_completed(n);
  }
  end_quietly(ctx);
}

// The passes, once the run is running and its counters are built.
void run_passes(RunContext& ctx) {
  // Each turn reads a fresh batch, so an expression put back into submit_retry can be taken up by
  // a later pass. The run completes only when a pass finds no rows left.
  for (;;) {
    if (ctx.stopping()) return end_quietly(ctx);
    // The run, its next expressions and the pass's stage text (unsynced: the text is all it
    // writes).
    auto pass = ctx.retrying([&] {
      return ctx.unsynced([&](storage::WorkspaceAccess workspace) {
        return begin_run_pass(std::move(workspace), ctx.in.run_id);
      });
    });
    if (!pass) return fail_run(ctx, pass.error());
    if (!pass->run) {  // deleted: nothing more to write or say
      executor_log()->info("[run] run {} ended: deleted", ctx.in.run_id);
      return;
    }
    // The status is tested before the empty batch: a run that was stopped or paused leaves here
    // even when no rows remain, and only a running one can go on to completion.
    if (pass->run->status != run_status::kRunning) return end_quietly(ctx);
    if (pass->rows.empty()) return complete_run(ctx);
    if (!pass->staged || ctx.stopping()) return end_quietly(ctx);
    ctx.emit_runs();

    // One expression at a time on this thread (n_jobs is 1 for every run the program makes).
    for (const auto& row : pass->rows) {
      detail::run_expression_task(ctx, *pass->run, row);
      // An end set by the task, or a stop request, abandons the rest of the batch; the loop does
      // not touch those rows.
      if (ctx.end != RunEnd::kNone || ctx.stopping()) break;
    }
    // A pause has no exit of its own. The next pass reads the run again and leaves at the status
    // check above.
    switch (ctx.end) {
      case RunEnd::kOutageLimit:
        return stop_on_error(ctx, kOutageRunStage, stop_reason::kBrainOutage, kOutageRunStage);
      case RunEnd::kWrongUser:
        return;  // already stopped and announced
      case RunEnd::kPaused:
      case RunEnd::kNone:
        break;
    }
    if (ctx.stopping()) return end_quietly(ctx);

    // Only an error matters here. A false answer, meaning the run is not running any more, is left
    // to the status check of the next pass.
    auto written = ctx.progress();
    if (!written) return fail_run(ctx, written.error());
    ctx.emit_runs();
    if (!ctx.sleep(ctx.timing().pass_pause)) return end_quietly(ctx);
  }
}

}  // namespace

void run_stage_loop(const RunLoopInput& input, const RunnerServices& services,
                    std::stop_token stop) {
  // The counters live as long as this call; each start of the loop builds them again from the
  // stored run.
  RunCounterCache cache;
  RunContext ctx{input, services, std::move(stop), cache};
  if (ctx.stopping()) return end_quietly(ctx);

  auto started = ctx.retrying([&] {
    return transition_step_run_status(ctx.store(), input.run_id, {run_status::kQueued},
                                      run_status::kRunning, "正在准备任务数据", false,
                                      std::nullopt);
  });
  if (!started) return fail_run(ctx, started.error());
  if (!*started) return end_quietly(ctx);  // not queued any more (stopped, deleted, ...)
  ctx.emit_runs();

  auto run = ctx.retrying([&] { return load_step_run(ctx.store(), input.run_id); });
  if (!run) return fail_run(ctx, run.error());
  if (!*run) return;
  {
    // Seeded from the stored run, so a resumed run does not count from zero. This must precede the
    // passes, whose progress writes use these counters. The inner block gives the lock back before
    // the passes lock the cache again.
    auto lock = cache.lock();
    if (!lock) return fail_run(ctx, lock.error());
    **lock = RunCounters::from_run(**run);
  }
  // Failures normally travel as returned errors. An exception that got past here would leave the
  // run marked as running with no loop behind it, so it takes the same error path.
  try {
    run_passes(ctx);
  } catch (const std::exception& e) {
    fail_run(ctx, common::Error(std::string("run loop failed: ") + e.what()));
  }
}

common::Status start_run_loop(RunRegistry& registry, const RunnerServices& services,
                              std::string run_id, const storage::StoragePaths& paths,
                              wqb::session::BrainClientContext brain, std::string runs_event) {
  auto workspace = paths.active_workspace->get();
  if (!workspace) return tl::unexpected(workspace.error());
  if (!*workspace) return common::fail(storage::kNoActiveWorkspaceMessage);

  // The loop keeps writing into this workspace even when another account becomes active.
  RunLoopInput input;
  // Copied, not moved, because the registry needs the id again below.
  input.run_id = run_id;
  input.paths = paths;
  // The copied paths still share the slot through its pointer and would follow an account switch.
  // A fresh slot, filled with the workspace read above, cuts that link.
  input.paths.active_workspace = std::make_shared<storage::ActiveWorkspaceSlot>();
  {
    auto guard = input.paths.active_workspace->lock();
    if (!guard) return tl::unexpected(guard.error());
    guard->replace(**workspace);
  }
  input.workspace_user_id = std::string(common::trim_white_space((*workspace)->brain_user_id));
  input.brain = std::move(brain);
  input.runs_event = std::move(runs_event);

  // Input and services are captured by value because the loop may outlive this call. Success means
  // that the loop was started, not that the run has ended; a refused start drops the prepared
  // input and writes nothing to the run.
  if (!registry.start(run_id, [input = std::move(input), services](std::stop_token stop) {
        run_stage_loop(input, services, std::move(stop));
      })) {
    return common::fail(kRunAlreadyLiveText);
  }
  return {};
}

}  // namespace signalyard::app_service::stage_runner
