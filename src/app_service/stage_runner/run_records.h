// Stage-run records: the rows of step_runs and step_run_expressions, their statuses, the
// in-memory counters of a live run, the run's JSON form for the page and the elapsed-time text.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/poisonable_mutex.h"

namespace signalyard::app_service::stage_runner {

// The words stored in step_runs.status and step_run_expressions.status. They are written to
// disk: never change one. Statements name them only through the sets below, bound or generated
// with sql_word_list, never as literals of their own.
namespace run_status {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kWaitingBiometric = "waiting_biometric";
}  // namespace run_status

namespace expression_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kDispatching = "dispatching";
inline constexpr std::string_view kSubmitted = "submitted";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSubmitRetry = "submit_retry";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kSubmitFailed = "submit_failed";
inline constexpr std::string_view kStopped = "stopped";
}  // namespace expression_status

// Why a run left the active statuses without completing (step_runs.stop_reason, NULL while
// it runs, after a completion and after a resume). Written to disk: never change one. The
// user-facing stage text stays beside it; the log line of each stop names the reason too.
namespace stop_reason {
inline constexpr std::string_view kStoppedByUser = "stopped_by_user";
inline constexpr std::string_view kApplicationExit = "application_exit";
// Found live by the activation of the workspace: an earlier process ended without stopping it.
inline constexpr std::string_view kApplicationRestart = "application_restart";
// The run was created or resumed but its loop could not be started.
inline constexpr std::string_view kLoopStartFailed = "loop_start_failed";
// A database or program error ended the loop (or a restart after its resume); the log line of
// the stop holds the cause.
inline constexpr std::string_view kInternalError = "internal_error";
// BRAIN stayed unreachable or overloaded for the outage limit.
inline constexpr std::string_view kBrainOutage = "brain_outage";
// The BRAIN session now belongs to another user than the run's workspace.
inline constexpr std::string_view kOtherUser = "other_user";
// BRAIN asked for a face check: the run waits (waiting_biometric) until it is restarted.
inline constexpr std::string_view kFaceCheck = "face_check";
}  // namespace stop_reason

using StatusSet = std::span<const std::string_view>;

// Active runs hold a concurrency slot: delete and restart refuse them, activation and exit stop
// them.
inline constexpr std::array<std::string_view, 3> kActiveRunStatuses{
    run_status::kQueued, run_status::kRunning, run_status::kStopping};
// The active runs whose expression rows a loop is changing now: the run list recounts their
// totals before listing. Queued is left out on purpose: no loop has dispatched for a queued run
// yet, so its totals are still those the creation or the resume counted.
inline constexpr std::array<std::string_view, 2> kLoopDrivenRunStatuses{run_status::kRunning,
                                                                        run_status::kStopping};

// Dispatched and not finished: counted in total_running.
inline constexpr std::array<std::string_view, 4> kInFlightExpressionStatuses{
    expression_status::kDispatching, expression_status::kSubmitted, expression_status::kRunning,
    expression_status::kSubmitRetry};
// Not yet finished or stopped: a stop makes them stopped.
inline constexpr std::array<std::string_view, 5> kOpenExpressionStatuses{
    expression_status::kPending, expression_status::kDispatching, expression_status::kSubmitted,
    expression_status::kRunning, expression_status::kSubmitRetry};
// Taken by their run for its consumption scope: the open ones and the stopped ones, which a
// restart may still run. A new run of the scope does not select them again.
inline constexpr std::array<std::string_view, 6> kTakenExpressionStatuses{
    expression_status::kPending, expression_status::kDispatching, expression_status::kSubmitted,
    expression_status::kRunning, expression_status::kSubmitRetry, expression_status::kStopped};
// Counted in total_invalid.
inline constexpr std::array<std::string_view, 2> kInvalidExpressionStatuses{
    expression_status::kInvalid, expression_status::kSubmitFailed};
// What the run loop dispatches next.
inline constexpr std::array<std::string_view, 2> kDispatchableExpressionStatuses{
    expression_status::kPending, expression_status::kSubmitRetry};
// Dispatched and not finished, with no task following them when a pass begins: left by a task
// that ended before its last write (the loop takes them again before the run may complete).
inline constexpr std::array<std::string_view, 3> kLeftOpenExpressionStatuses{
    expression_status::kDispatching, expression_status::kSubmitted, expression_status::kRunning};
// What a restart puts back to pending; completed and invalid ones keep their verdict.
inline constexpr std::array<std::string_view, 3> kResumableExpressionStatuses{
    expression_status::kStopped, expression_status::kSubmitRetry, expression_status::kSubmitFailed};
// Every status but pending: the expressions the loop has reached, whose highest sequence_no is
// the run's cursor.
inline constexpr std::array<std::string_view, 8> kReachedExpressionStatuses{
    expression_status::kDispatching,  expression_status::kSubmitted,
    expression_status::kRunning,      expression_status::kCompleted,
    expression_status::kInvalid,      expression_status::kSubmitRetry,
    expression_status::kSubmitFailed, expression_status::kStopped};

// The set as an SQL list of quoted words ("'queued', 'running'") for `status IN (...)`.
// REQUIRES: the words hold no quote (true of every constant above).
std::string sql_word_list(StatusSet set);

bool contains_status(StatusSet set, std::string_view status);

// What a run's stage is, beside its text (step_runs.stage_kind); none for any other stage.
namespace stage_kind {
// The run waits on the platform: the simulation's result, the alpha id or the alpha's details.
inline constexpr std::string_view kWaiting = "waiting";
}  // namespace stage_kind

// A stage text with the fields the run card reads instead of the text: `detail`, the text
// without the expression position that opens it ("第 {n} 条"), none when it opens with none;
// `kind` (stage_kind). A plain text converts to a stage with neither.
struct RunStage {
  RunStage(std::string stage_text) : text(std::move(stage_text)) {}  // NOLINT: implicit
  RunStage(const char* stage_text) : text(stage_text) {}             // NOLINT: implicit
  // "第 {position} 条{detail}".
  static RunStage at_expression(std::uint64_t position, std::string detail,
                                std::optional<std::string_view> kind = std::nullopt);
  // A wait whose text names no position.
  static RunStage waiting(std::string stage_text);

  std::string text;
  std::optional<std::string> detail;
  std::optional<std::string_view> kind;
};

// The stage text of a run stopped by the user or at exit.
inline constexpr const char* kStoppedRunStage =
    "任务已停止。想接着跑时，点击任务卡片上的“继续运行”即可。";

// In kActiveRunStatuses (exact, case-sensitive).
bool is_active_run_status(std::string_view status);
// In kInFlightExpressionStatuses.
bool is_in_flight_expression_status(std::string_view status);
// In kInvalidExpressionStatuses.
bool is_invalid_expression_status(std::string_view status);

// One step_runs row. Integer columns are read as signed 64-bit values; negatives read as 0.
struct StepRun {
  std::string id;
  std::string step_name;
  std::string strategy_id;
  std::string dataset_id;
  std::string region;
  std::uint64_t delay = 0;
  std::string universe;
  std::string instrument_type;
  std::string neutralization;
  std::string scope_hash;
  std::string consumption_scope_hash;
  std::uint64_t n_jobs = 0;
  std::uint64_t max_run = 0;
  std::string status;
  std::optional<std::string> current_stage;
  std::uint64_t total_generated = 0;
  std::uint64_t total_scheduled = 0;
  std::uint64_t total_running = 0;
  std::uint64_t total_completed = 0;
  std::uint64_t total_invalid = 0;
  std::uint64_t total_submit_retry = 0;
  std::uint64_t total_qualified = 0;
  std::uint64_t total_unqualified = 0;
  std::uint64_t cursor = 0;
  std::optional<std::string> current_expression;
  std::optional<std::string> current_expression_status;
  std::optional<std::string> current_expression_updated_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> finished_at;
  // What the run card reads beside current_stage (RunStage); none for a plain stage.
  std::optional<std::string> stage_kind;
  std::optional<std::string> stage_detail;
  std::optional<std::string> stop_reason;  // a stop_reason word

  friend bool operator==(const StepRun&, const StepRun&) = default;
};

// One step_run_expressions row as the run loop reads it.
struct StepRunExpression {
  std::string id;
  std::string run_id;
  std::string scope_hash;
  std::string expression;
  std::string expression_hash;
  std::int32_t decay = 0;
  std::uint64_t sequence_no = 0;
  std::string status;
  std::optional<std::string> simulation_id;
  std::optional<std::string> alpha_id;
};

// The in-memory progress of one live run.
struct RunCounters {
  std::optional<std::string> current_expression;
  std::optional<std::string> current_expression_status;
  std::optional<std::string> current_expression_updated_at;
  std::uint64_t total_scheduled = 0;
  std::uint64_t total_running = 0;
  std::uint64_t total_completed = 0;
  std::uint64_t total_invalid = 0;
  std::uint64_t total_submit_retry = 0;
  std::uint64_t total_qualified = 0;
  std::uint64_t total_unqualified = 0;
  std::uint64_t cursor = 0;
  bool dirty = false;

  static RunCounters from_run(const StepRun& run);
};

// Applies one expression's status change to the counters: the in-flight, submit_retry,
// completed and invalid counts move (never below 0), cursor becomes at least `sequence_no`,
// and the counters become dirty. A change to the same status changes nothing.
void apply_expression_transition(RunCounters& counters, std::uint64_t sequence_no,
                                 std::string_view old_status, std::string_view new_status);

// RunCounters shared by a run loop and its expression tasks behind one lock.
class RunCounterCache {
 public:
  class Lock {
   public:
    RunCounters& operator*() { return *counters_; }
    RunCounters* operator->() { return counters_; }

   private:
    friend class RunCounterCache;
    Lock(RunCounters* counters, common::PoisonableMutex::Lock lock)
        : counters_(counters), lock_(std::move(lock)) {}
    RunCounters* counters_;
    common::PoisonableMutex::Lock lock_;
  };

  RunCounterCache() = default;
  explicit RunCounterCache(const StepRun& run) : counters_(RunCounters::from_run(run)) {}

  // Error "run counter cache poisoned" when a holder left the lock by an exception.
  common::Result<Lock> lock();

 private:
  common::PoisonableMutex mutex_;
  RunCounters counters_;
};

// The run as the page sees it: every key always present (absent texts as null).
nlohmann::ordered_json write_step_run_json(const StepRun& run);

// "{h} 小时 {m} 分 {s} 秒", "{m} 分 {s} 秒" or "{s} 秒" for the whole seconds from `start` to `end`
// (0 when negative); nullopt when either is missing or not an RFC 3339 date-time.
std::optional<std::string> format_elapsed_text(const std::optional<std::string>& start,
                                               const std::optional<std::string>& end);

}  // namespace signalyard::app_service::stage_runner
