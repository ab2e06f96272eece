// The run store: reads and writes of step_runs rows, and the run loop's writes that change a run
// and an expression together (expression_store.h has the expression rows' own). Every operation
// binds every value and runs on a WorkspaceAccess: given the storage paths it opens its own
// workspace connection and closes it; the run loop lends its own connection instead.
// Times written are the current UTC time in RFC 3339 form.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_service/stage_runner/expression_store.h"
#include "app_service/stage_runner/run_records.h"
#include "common/error.h"
#include "common/event_sink.h"
#include "storage/database.h"

namespace signalyard::app_service::stage_runner {

// The status of one run; nullopt when there is no such run.
common::Result<std::optional<std::string>> read_step_run_status(storage::WorkspaceAccess workspace,
                                                                std::string_view run_id);

common::Result<std::optional<StepRun>> load_step_run(storage::WorkspaceAccess workspace,
                                                     std::string_view run_id);

// The ids of every run, of any stage, whose status is in `statuses`, in the order read.
common::Result<std::vector<std::string>> list_run_ids_in(storage::WorkspaceAccess workspace,
                                                         StatusSet statuses);

// list_run_ids_in kLoopDrivenRunStatuses.
common::Result<std::vector<std::string>> list_loop_driven_run_ids(
    storage::WorkspaceAccess workspace);

// Every run of every stage, newest created_at first.
common::Result<std::vector<StepRun>> list_all_step_runs(storage::WorkspaceAccess workspace);

// The run, which must belong to `step_name`. Errors: the database error, "任务不存在",
// "任务 {run id} 不属于 {step name}".
common::Result<StepRun> load_step_run_for_step(storage::WorkspaceAccess workspace,
                                               std::string_view run_id, std::string_view step_name);

// Sets status, current_stage (NULL when absent), stop_reason (NULL when absent) and updated_at;
// finished_at too when `finished`, else it keeps its value; both take `at` when given (several
// writes of one recovery share one time), else now. These plain stage writes clear the
// stage's fields (RunStage); the run loop's stage writes below set them.
common::Status update_step_run_status(storage::WorkspaceAccess workspace, std::string_view run_id,
                                      std::string_view status,
                                      std::optional<std::string_view> current_stage, bool finished,
                                      std::optional<std::string_view> reason,
                                      std::optional<std::string_view> at = std::nullopt);

common::Status update_step_run_stage(storage::WorkspaceAccess workspace, std::string_view run_id,
                                     std::string_view current_stage);

// Recomputes total_scheduled, total_running, total_completed, total_invalid,
// total_submit_retry and cursor from the run's expressions, in one final update.
common::Status recount_step_run_totals(storage::WorkspaceAccess workspace, std::string_view run_id);

// The run loop's compare-and-set writes. Each changes the run only while its status is one of
// `expected` and reports whether it did (false: another writer moved the run, or it is gone).
// stop_reason becomes `reason` (NULL when absent); `at` as for update_step_run_status.
common::Result<bool> transition_step_run_status(
    storage::WorkspaceAccess workspace, std::string_view run_id,
    std::initializer_list<std::string_view> expected, std::string_view status,
    std::optional<std::string_view> current_stage, bool finished,
    std::optional<std::string_view> reason, std::optional<std::string_view> at = std::nullopt);
// The stage text, only while the run is running.
common::Result<bool> update_running_run_stage(storage::WorkspaceAccess workspace,
                                              std::string_view run_id, const RunStage& stage);
// write_run_progress, only while the run is running; a clean cache writes nothing and
// reports true.
common::Result<bool> write_running_run_progress(storage::WorkspaceAccess workspace,
                                                std::string_view run_id, RunCounterCache& cache);

// The run loop's combined writes, each on one connection:
// the stage text and the counters (when dirty), only while the run is running;
common::Result<bool> write_running_stage_and_progress(storage::WorkspaceAccess workspace,
                                                      std::string_view run_id,
                                                      const RunStage& stage,
                                                      RunCounterCache& cache);
// the expression's compare-and-set status change and then, while the run is running, the
// counters and the stage text (when given), in one immediate transaction; false when the row
// had left its expected status (nothing written, the cache unchanged).
// `first`, when given, runs at the start of the same transaction and may change the cache too:
// false from it rolls back and answers false at once; when the row has then left its expected
// status, what `first` wrote is committed alone (its cache changes kept) and the answer is
// false. On an error nothing is written and the cache is as it was before the call.
using TransactionStep = std::function<common::Result<bool>(storage::Connection&)>;
common::Result<bool> update_expression_and_progress_if(storage::WorkspaceAccess workspace,
                                                       RunCounterCache& cache,
                                                       const ExpressionStatusUpdate& update,
                                                       std::string_view run_id,
                                                       const std::optional<RunStage>& stage,
                                                       const TransactionStep& first = {});

// Runs `write` (a store operation) on `db` with synchronous NORMAL: its commit goes into the
// write-ahead log without a sync of its own. Only for commits that carry nothing a power loss
// may take, such as a stage text or the run's counters without any row change (the rows are
// what a recount rebuilds them from): the log is written in order and the next synced commit
// of any connection to the file takes it to disk, so a power loss can lose such a commit but
// never one that came after it, and a crash of the process alone loses nothing. FULL is put
// back after; when that fails `db` is closed, so that it is never lent again unsynced.
template <class F>
auto write_unsynced(storage::Connection& db, F&& write) -> decltype(write(db)) {
  {
    auto normal = db.prepare_cached("PRAGMA synchronous = NORMAL");
    if (!normal || !normal->run()) return write(db);  // synced as usual
  }
  auto result = write(db);
  bool restored = false;
  {
    auto full = db.prepare_cached("PRAGMA synchronous = FULL");
    restored = full && full->run();
  }
  if (!restored) db.close();
  return result;
}

// The start of one pass of a run loop, in one immediate transaction: the run; when it is
// running, its next expressions (pending or submit_retry; when there are none, those a task
// left dispatched, kLeftOpenExpressionStatuses, so that no run completes past one); when there
// are some, the stage text naming the first (only
// while the run is running; `staged` says whether it was written).
struct RunPass {
  std::optional<StepRun> run;
  std::vector<StepRunExpression> rows;
  bool staged = false;
};
common::Result<RunPass> begin_run_pass(storage::WorkspaceAccess workspace, std::string_view run_id);

// Writes a dirty cache into the run's row (holding the cache lock across the write) and marks
// it clean; a clean cache opens no connection.
common::Status write_run_progress(storage::WorkspaceAccess workspace, std::string_view run_id,
                                  RunCounterCache& cache);

// Sends "task-concurrency-updated" with a null payload; delivery failures are dropped.
void emit_task_concurrency_updated(common::EventSink& events);

}  // namespace signalyard::app_service::stage_runner
