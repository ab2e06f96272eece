// Internal to the run loop: the state one loop shares with its (inline) expression tasks, and
// the helpers that put the compare-and-set rules in one place.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app_service/stage_runner/executor.h"
#include "app_service/stage_runner/run_store.h"
#include "storage/busy_retry.h"
#include "storage/database.h"
#include "wqb/client/simulation.h"

namespace signalyard::app_service::stage_runner::detail {

// Why a run was given up by a task rather than by the loop.
enum class RunEnd {
  kNone,
  kOutageLimit,  // the platform was unreachable too often in a row: the loop's error path
  kWrongUser,    // the session belongs to another user: already stopped
  kPaused,       // waiting for the face check: already paused
};

struct RunContext {
  const RunLoopInput& in;
  const RunnerServices& services;
  std::stop_token stop;
  RunCounterCache& cache;
  // Consecutive unreachable-platform answers of this run; any other answer resets it. Only
  // the loop's thread touches it (the task runs inline).
  int consecutive_outages = 0;
  RunEnd end = RunEnd::kNone;

  // The loop's connection. Its store operations share it rather than each opening its own: a
  // keyed open costs more than most of the statements run on it. It is idle between
  // operations (no transaction, no statement left stepping), so it holds no lock while the
  // loop waits. Held for the loop's life, it also keeps the write-ahead log from being
  // checkpointed by the close of every other connection of the workspace (the last to close
  // does that). Closed when the loop ends.
  std::optional<storage::Connection> db = {};

  const storage::StoragePaths& paths() const { return in.paths; }
  // Where the loop's store operations run: the loop's connection, opened on first use. When
  // it can't be opened, the operation is left to open its own and report the failure.
  storage::WorkspaceAccess store();
  // Drops the loop's connection after an error, which may have come from the connection
  // itself; the next store operation opens a new one.
  void renew_connection() { db.reset(); }
  const RunnerTiming& timing() const { return services.timing(); }
  // Runs `unit` (one store operation: a transaction or a single write) again while it fails
  // on a lock another connection holds past the busy time-out, for as long as the loop may go
  // on (storage/busy_retry.h). A busy database is no failure of the run: its status does not
  // change for it, and nothing is skipped.
  template <class F>
  auto retrying(F&& unit) {
    return busy_retry().run(std::forward<F>(unit));
  }
  storage::BusyRetry busy_retry() const { return storage::BusyRetry{.stop = stop}; }
  bool stopping() const { return stop.stop_requested(); }
  std::chrono::steady_clock::time_point now() const { return services.clock().now_monotonic(); }
  // False when stop was requested before the time passed.
  bool sleep(std::chrono::milliseconds d) const { return services.sleeper().sleep_for(stop, d); }
  void emit_runs() const;
  void emit_concurrency() const;

  // Runs `write` (a store operation) on the loop's connection with its commit unsynced
  // (write_unsynced): only for writes that carry nothing but stage texts and counters.
  template <class F>
  auto unsynced(F&& write) -> decltype(write(store())) {
    storage::WorkspaceAccess access = store();
    if (!db) return write(std::move(access));  // an operation's own connection: synced
    auto result = write_unsynced(*db, [&](storage::Connection& c) { return write(c); });
    if (!db->is_open()) db.reset();
    return result;
  }
  // Stage text, only while running and not stopping; false: leave without writing more.
  // Written unsynced.
  common::Result<bool> stage(const RunStage& stage);
  // Progress, only while running and not stopping.
  common::Result<bool> progress();
  // Stage text and progress in one write, only while running and not stopping. Written
  // unsynced: the one caller changes no row first (an expression being dispatched is
  // counted, its row keeps its status), so a power loss can take nothing but the text and
  // counters of a moment the rows never reached.
  common::Result<bool> stage_and_progress(const RunStage& stage);
  // True when the run's stored status is running (a missing run counts as stopped).
  common::Result<bool> still_running();
};

// The working state of one expression.
struct TaskState {
  const StepRun& run;
  const StepRunExpression& row;
  std::string current_status;  // as the counters know it
  std::string stored_status;   // as the row holds it (the compare-and-set expectation)
};

struct ExpressionChange {
  std::string_view new_status = {};
  std::optional<std::string> simulation_id = {};
  std::optional<std::string> alpha_id = {};
  std::optional<std::string> failure_reason = {};
  std::optional<std::string> last_error = {};
  bool persist = true;
  std::optional<std::int64_t> retry_count = {};
};

// The expression's status change (row compare-and-set, then counters). False: the row was
// closed meanwhile, or stop was requested; nothing written.
common::Result<bool> change_expression(RunContext& ctx, TaskState& task,
                                       const ExpressionChange& change);
// change_expression with the progress (and `stage`, when given) in the same transaction, then
// the run-list event. `first` runs at the start of that transaction
// (update_expression_and_progress_if says how).
common::Result<bool> record_expression(RunContext& ctx, TaskState& task,
                                       const ExpressionChange& change,
                                       const std::optional<RunStage>& stage = std::nullopt,
                                       const TransactionStep& first = {});

// The result of one BRAIN call made for a run.
struct BrainCall {
  enum class Kind { kAnswer, kFailed, kFaceCheck, kWrongUser } kind = Kind::kFailed;
  wqb::session::BrainResponse response;
  common::Error error;
};
BrainCall call_brain(const RunContext& ctx, std::string_view label, common::HttpRequest request);

// The face-check pause of the run (expressions stopped, run waiting_biometric, events).
common::Status pause_run_for_biometric(RunContext& ctx, std::string_view message);
// The session belongs to another user: the run stops with the stop text.
void give_up_for_other_user(RunContext& ctx);

// An unreachable platform: counts it; at the limit marks the run for the loop's error path
// and answers false; else puts the row into submit_retry, waits and answers true (try
// again). False also when the row was closed or stop was requested.
common::Result<bool> wait_after_outage(RunContext& ctx, TaskState& task,
                                       const std::string& last_error,
                                       std::optional<double> retry_after);

// Submission: the simulation id, or none when the expression was dealt with here.
// `status_checked`: the caller has just seen the run running (the first attempt skips its
// own read).
common::Result<std::optional<std::string>> submit_run_simulation(
    RunContext& ctx, TaskState& task, const wqb::client::SimulationRequestDto& request,
    bool status_checked);

// Stores the id the platform accepted: the row becomes running with it (with the progress and
// `stage`), or, when the row was closed meanwhile, keeps its status and gets the id alone.
// False in the second case, or when stop was requested.
common::Result<bool> record_accepted_simulation(RunContext& ctx, TaskState& task,
                                                const std::string& simulation_id,
                                                std::optional<std::string> failure_reason,
                                                const RunStage& stage);

// The expression task: never fails; errors become a retry of the expression.
void run_expression_task(RunContext& ctx, const StepRun& run, const StepRunExpression& row);

// Alpha handling of a finished simulation.
enum class AlphaHandling { kStored, kFetchFailed, kLeave };
struct AlphaHandlingResult {
  AlphaHandling outcome = AlphaHandling::kLeave;
  common::Error fetch_error;
};
// Completed form: the alpha is stored and counted in one commit with `completion`, the
// expression's change to completed (recorded as record_expression does), so kStored ends the
// task; errors of storing and counting are returned; a failed fetch is an outcome.
common::Result<AlphaHandlingResult> handle_completed_alpha(RunContext& ctx, TaskState& task,
                                                           const std::string& alpha_id,
                                                           const ExpressionChange& completion);
// Warning form: every failure is dropped.
void handle_warning_alpha(RunContext& ctx, const StepRun& run, const std::string& alpha_id);

}  // namespace signalyard::app_service::stage_runner::detail
