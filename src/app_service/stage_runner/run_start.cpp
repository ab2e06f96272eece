/*
 * Turns a start or restart command into a queued run row with a loop driving it. The three start
 * functions differ in their validator and pool builder and share start_run, which builds the pool,
 * creates the row and then starts the loop. A restart builds no pool: it puts an existing row back
 * in the queue and starts a loop for it. On both paths the row is queued before its loop exists,
 * so a failure in between must stop the run again, or it would keep its concurrency slot. The
 * concurrency event goes out once the loop has started.
 */
#include "app_service/stage_runner/run_start.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "app_service/pools/expression_pool.h"
#include "app_service/stage_runner/concurrency.h"
#include "app_service/stage_runner/executor.h"
#include "app_service/stage_runner/run_control.h"
#include "app_service/stage_runner/run_registry.h"
#include "app_service/stage_runner/run_store.h"
#include "app_service/step2/expression_pool.h"
#include "app_service/step3/expression_pool.h"
#include "storage/busy_retry.h"

namespace signalyard::app_service::stage_runner {
namespace {

// What a start takes from a builder's result.
struct BuiltPool {
  RunScope run_scope;
  std::uint64_t total_expression_count = 0;
  bool reused = false;
};

// Reduces the pool types of the three steps to the fields start_run reads, so that it needs no
// knowledge of them; a builder's error passes through unchanged.
template <class Pool>
common::Result<BuiltPool> built_pool_of(common::Result<Pool> pool) {
  if (!pool) return tl::unexpected(std::move(pool.error()));
  return BuiltPool{pool->run_scope, pool->total_expression_count, pool->reused_expression_pool};
}

// Null when the settings hold no test steps. Each step is also checked on its own, so a test may
// replace one and leave the others real.
const TEST_RunStartSteps* test_steps(const RunHost& host) {
  return host.services.settings.TEST_start_steps.get();
}

// Gives back the slot of a run queued without a loop, recording `reason`. Every step of the
// stop may be run again, so the whole stop is retried on a busy database.
void stop_interrupted(const storage::StoragePaths& paths, const std::string& run_id,
                      std::string_view reason) {
  (void)stop_run(paths, run_id, run_status::kStopped, kInterruptedRunStage, reason, {},
                 storage::BusyRetry::for_command());
}

// `validate` returns the text of a refusal or nothing, and `build` returns a BuiltPool. Both run
// before anything is written to step_runs here, so an error up to the creation needs no undoing.
// Once the row exists, a failed loop start has to stop it.
template <class Request, class Validate, class Build>
common::Result<RunStartResult> start_run(const RunHost& host, GuardedWorkspace workspace,
                                         Stage stage, const Request& request, Validate validate,
                                         Build build) {
  const TEST_RunStartSteps* seam = test_steps(host);
  // Resolved first, so that a failure here ends the command before the pool is built.
  auto limit = seam && seam->max_concurrent_tasks ? seam->max_concurrent_tasks(workspace.client)
                                                  : resolve_max_concurrent_tasks(workspace.client);
  if (!limit) return tl::unexpected(std::move(limit.error()));
  const PoolProgressReporter reporter{host.services.events,
                                      fmt::format("{}:prepare-progress", stage_name(stage))};
  const std::string_view step = stage_name(stage);
  if (auto invalid = validate(request)) return common::fail(std::move(*invalid));
  // Run records keep max_run as a signed 64-bit integer; a larger value is refused rather
  // than wrapped to a negative.
  constexpr auto kMaxRunLimit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (request.max_run > kMaxRunLimit) {
    return common::fail(fmt::format("{} max_run 不能大于 {}", step, kMaxRunLimit));
  }

  common::Result<BuiltPool> pool = build(workspace, reporter);
  if (!pool) return tl::unexpected(std::move(pool.error()));

  NewStepRun run;
  run.id_prefix = fmt::format("{}-run", step);
  run.step_name = std::string(step);
  run.strategy_id = request.strategy_id;
  // The data set comes from the scope the builder settled on, while the region, universe and other
  // settings come from the request.
  run.dataset_id = pool->run_scope.dataset_id;
  run.region = request.region;
  run.universe = request.universe;
  run.instrument_type = request.instrument_type;
  run.neutralization = request.neutralization;
  run.scope_hash = pool->run_scope.scope_key;
  // Later runs with the same hash skip the expressions this run still holds, so it must be built
  // from the stage and the pool's own scope.
  run.consumption_scope_hash = build_consumption_scope_hash(stage, pool->run_scope);
  // The cast cannot wrap, because larger values were refused above. The generated count below is
  // cut to the same limit instead of being refused.
  run.max_run = static_cast<std::int64_t>(request.max_run);
  run.total_generated =
      static_cast<std::int64_t>(std::min(pool->total_expression_count, kMaxRunLimit));
  run.delay = request.delay;
  run.reused_expression_pool = pool->reused;

  auto created = seam && seam->create_step_run
                     ? seam->create_step_run(workspace.storage, std::move(run), *limit)
                     : create_step_run(workspace.storage, std::move(run), *limit);
  if (!created) return tl::unexpected(std::move(created.error()));
  // A copy, because it is still needed when the loop fails to start and `created` is moved out at
  // the end.
  const std::string run_id = created->task.id;
  // One branch of the conditional runs, so the client is moved once. After this `workspace.client`
  // must not be used; `workspace.storage` still serves the stop below.
  auto started =
      seam && seam->start_run_loop
          ? seam->start_run_loop(run_id, std::move(workspace.client), runs_event_for_step(step))
          : start_step_run_loop(host, run_id, std::move(workspace.client),
                                runs_event_for_step(step));
  if (!started) {
    // A created run without a loop would hold a slot of the limit forever.
    stop_interrupted(workspace.storage, run_id, stop_reason::kLoopStartFailed);
    return tl::unexpected(std::move(started.error()));
  }
  emit_task_concurrency_updated(*host.services.events);
  return std::move(*created);
}

// The run of the command: of the given step, or (stage-1 restart) by id alone.
common::Result<StepRun> look_up(const storage::StoragePaths& paths, std::string_view step_name,
                                const std::string& run_id, bool any_step) {
  if (!any_step) return load_step_run_for_step(paths, run_id, step_name);
  // Two layers: the outer result fails when the row cannot be read, the inner optional is empty
  // when there is no such run.
  auto run = load_step_run(paths, run_id);
  if (!run) return common::fail(run.error().kind(), run.error().message());
  if (!*run) return common::fail("任务不存在");
  return std::move(**run);
}

// Step 1 words the action as running again, the other steps as continuing; the limit is named in
// both.
std::string restart_limit_text(std::string_view step_name, std::uint64_t limit) {
  return fmt::format("现在同时运行的任务已经有 {} 个了，请等其中一个跑完后{}", limit,
                     step_name == "step1" ? "再重跑" : "再继续");
}

// A failure after the run was queued again: give the slot back, recording `reason`, then
// answer `error`.
common::Error interrupted(const storage::StoragePaths& paths, const std::string& run_id,
                          std::string_view reason, common::Error error) {
  stop_interrupted(paths, run_id, reason);
  return error;
}

}  // namespace

// For "step1" this gives "step1:runs-updated".
std::string runs_event_for_step(std::string_view step_name) {
  return fmt::format("{}:runs-updated", step_name);
}

// Shared by fresh starts and restarts, so both hand their loop to the same registry, which refuses
// a second live loop for one run.
common::Status start_step_run_loop(const RunHost& host, std::string run_id,
                                   wqb::session::BrainClientContext context,
                                   std::string runs_event) {
  return start_run_loop(host.registry, host.services, std::move(run_id), host.storage,
                        std::move(context), std::move(runs_event));
}

// The step 1 builder also takes the client, unlike those of steps 2 and 3. The lambda holds
// `request` and `options` by reference, which is enough because start_run calls it before
// returning.
common::Result<RunStartResult> start_step1_run(const RunHost& host, GuardedWorkspace workspace,
                                               const Step1FlowRequest& request,
                                               const step1::Step1BuildOptions& options) {
  return start_run(host, std::move(workspace), Stage::kStep1, request, validate_step1_request,
                   [&](const GuardedWorkspace& guarded, const PoolProgressReporter& reporter) {
                     return built_pool_of(step1::build_step1_expression_pool(
                         step1::new_step1_pool_context(guarded.client, guarded.storage), request,
                         reporter, options));
                   });
}

// The pool is built from local storage and the request; the client is passed on to the loop alone,
// after start_run has used it for the limit.
common::Result<RunStartResult> start_step2_run(const RunHost& host, GuardedWorkspace workspace,
                                               const Step2FlowRequest& request) {
  return start_run(host, std::move(workspace), Stage::kStep2, request, validate_step2_request,
                   [&](const GuardedWorkspace& guarded, const PoolProgressReporter& reporter) {
                     return built_pool_of(
                         step2::build_step2_expression_pool(guarded.storage, request, reporter));
                   });
}

common::Result<RunStartResult> start_step3_run(const RunHost& host, GuardedWorkspace workspace,
                                               const Step3FlowRequest& request) {
  return start_run(host, std::move(workspace), Stage::kStep3, request, validate_step3_request,
                   [&](const GuardedWorkspace& guarded, const PoolProgressReporter& reporter) {
                     return built_pool_of(
                         step3::build_step3_expression_pool(guarded.storage, request, reporter));
                   });
}

// The order matters. The row is checked first, then an old loop is waited out, and then the row is
// queued again; queuing it earlier would let the old loop work on a resumed run. Until
// resume_step_run_records is called, a refusal leaves the row as this function found it. After a
// successful resume, each failure goes through interrupted() to give the slot back.
common::Result<RunStartResult> restart_step_run(const RunHost& host,
                                                wqb::session::BrainClientContext context,
                                                std::string_view step_name,
                                                const std::string& run_id) {
  const storage::StoragePaths& paths = host.storage;
  auto limit = resolve_max_concurrent_tasks(context);
  if (!limit) return tl::unexpected(std::move(limit.error()));
  // Step 1 finds the run by id alone; the other steps also require the run to belong to them.
  auto run = look_up(paths, step_name, run_id, step_name == "step1");
  if (!run) return tl::unexpected(std::move(run.error()));
  if (run->status == run_status::kCompleted) return common::fail("已完成任务不支持继续执行");
  if (is_active_run_status(run->status)) return common::fail(kRunAlreadyLiveText);
  // An old loop of this run may still be finishing its expression: ask it to stop and wait
  // for it, so that two loops never drive one run.
  if (host.registry.is_live(run_id)) {
    host.registry.request_stop(run_id);
    if (!host.registry.wait_until_ended(run_id, host.services.timing().restart_wait)) {
      return common::fail(kRunAlreadyLiveText);
    }
  }
  auto active = count_active_step_runs(paths);
  if (!active) return tl::unexpected(std::move(active.error()));
  // An early refusal before the records are touched: with a limit of 3, two active runs let the
  // restart go on and three refuse it. The count may change before the resume, which therefore
  // gets the limit too and can answer kLimitReached.
  if (*active >= *limit) return common::fail(restart_limit_text(step_name, *limit));

  auto resumed = resume_step_run_records(paths, run_id, *limit);
  if (!resumed) {
    // The resume commits before its recount: a failure may leave the run queued.
    (void)stop_run(paths, run_id, run_status::kStopped, kInterruptedRunStage,
                   stop_reason::kInternalError, {run_status::kQueued},
                   storage::BusyRetry::for_command());
    return tl::unexpected(std::move(resumed.error()));
  }
  // Outcomes other than kResumed are answers for the page, not failures, and return without
  // stopping the run.
  switch (*resumed) {
    case ResumeOutcome::kResumed:
      break;
    case ResumeOutcome::kNothingToResume:
      return common::fail("这个任务已经没有剩下可继续跑的表达式了。可以新建一个任务或换参数再试。");
    case ResumeOutcome::kActive:
      return common::fail(kRunAlreadyLiveText);
    case ResumeOutcome::kCompleted:
      return common::fail("已完成任务不支持继续执行");
    case ResumeOutcome::kLimitReached:
      return common::fail(restart_limit_text(step_name, *limit));
    case ResumeOutcome::kMissing:
      return common::fail("任务不存在");
  }

  // Read before the loop starts, so the page gets the run as the resume left it, not a state the
  // new loop has already changed.
  auto reloaded = load_step_run(paths, run_id);
  if (!reloaded) {
    return tl::unexpected(
        interrupted(paths, run_id, stop_reason::kInternalError, reloaded.error()));
  }
  if (!*reloaded) {
    return tl::unexpected(interrupted(paths, run_id, stop_reason::kInternalError,
                                      common::Error("任务恢复成功但读取任务失败")));
  }

  // The event is named after the command's step, not after the step_name in the loaded row.
  if (auto st =
          start_step_run_loop(host, run_id, std::move(context), runs_event_for_step(step_name));
      !st) {
    return tl::unexpected(interrupted(paths, run_id, stop_reason::kLoopStartFailed, st.error()));
  }
  emit_task_concurrency_updated(*host.services.events);
  // The reuse flag is fixed to true, since a restart goes on with the run's own expressions and
  // builds no pool.
  return RunStartResult{"resumed", true, std::move(**reloaded)};
}

}  // namespace signalyard::app_service::stage_runner
