/*
 * Keeps the step_runs table: reads runs, writes their status, stage text and counters, and picks
 * the expressions a run's loop takes next. Counters live in a RunCounterCache shared with the loop
 * and reach the row through write_progress_on, which writes them only while they are dirty. Status
 * writes go through write_run_status, and the conditional ones test the old status inside the
 * UPDATE itself, so check and write cannot be separated by another writer. Work that must read and
 * write consistently opens an immediate transaction first, and a return without commit rolls it
 * back. Rows are mapped by RowTable constants that supply both the select list and the reader.
 */
#include "app_service/stage_runner/run_store.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "app_service/stage_runner/store_detail.h"
#include "common/log.h"
#include "common/time.h"
#include "storage/database.h"
#include "storage/row_table.h"
#include "storage/sqlite.h"

namespace signalyard::app_service::stage_runner {
using common::fail;
using common::Result;
using common::Status;
using storage::WorkspaceAccess;
using store_detail::execute_counted_write;
using store_detail::execute_write;

namespace {

// Pairs each column with the member it fills. The queries take their column list from this table
// and read rows back through it, so a new column added here is both selected and read without
// touching the queries.
const storage::RowTable<StepRun> kStepRunColumns{
    {"id", &StepRun::id},
    {"step_name", &StepRun::step_name},
    {"strategy_id", &StepRun::strategy_id},
    {"dataset_id", &StepRun::dataset_id},
    {"region", &StepRun::region},
    {"delay", &StepRun::delay},
    {"universe", &StepRun::universe},
    {"instrument_type", &StepRun::instrument_type},
    {"neutralization", &StepRun::neutralization},
    {"scope_hash", &StepRun::scope_hash},
    {"consumption_scope_hash", &StepRun::consumption_scope_hash},
    {"n_jobs", &StepRun::n_jobs},
    {"max_run", &StepRun::max_run},
    {"status", &StepRun::status},
    {"current_stage", &StepRun::current_stage},
    {"total_generated", &StepRun::total_generated},
    {"total_scheduled", &StepRun::total_scheduled},
    {"total_running", &StepRun::total_running},
    {"total_completed", &StepRun::total_completed},
    {"total_invalid", &StepRun::total_invalid},
    {"total_submit_retry", &StepRun::total_submit_retry},
    {"total_qualified", &StepRun::total_qualified},
    {"total_unqualified", &StepRun::total_unqualified},
    {"cursor", &StepRun::cursor},
    {"current_expression", &StepRun::current_expression},
    {"current_expression_status", &StepRun::current_expression_status},
    {"current_expression_updated_at", &StepRun::current_expression_updated_at},
    {"created_at", &StepRun::created_at},
    {"updated_at", &StepRun::updated_at},
    {"finished_at", &StepRun::finished_at},
    {"stage_kind", &StepRun::stage_kind},
    {"stage_detail", &StepRun::stage_detail},
    {"stop_reason", &StepRun::stop_reason},
};

// The run with this id on an open connection; none when there is no such run.
Result<std::optional<StepRun>> load_step_run_on(storage::Connection& db, std::string_view run_id) {
  // Built once, since the text is the same for each call; only the bound id differs.
  static const std::string sql =
      fmt::format("SELECT {} FROM step_runs WHERE id = ?1", kStepRunColumns.select_list());
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(run_id); !st) return tl::unexpected(st.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  // A missing run is a successful, empty result and not an error, so callers must test both the
  // Result and the optional.
  if (!*row) return std::optional<StepRun>{};
  return kStepRunColumns.read(*stmt).map(
      [](StepRun r) { return std::optional<StepRun>(std::move(r)); });
}

// The logger is made on first use inside the function, which keeps it out of static initialization
// order.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = common::logger("signalyard_lib::app_service::stage_runner::run_store");
  return logger;
}

// The log line of a status write that recorded a stop reason (one that changed a row).
void log_stop(std::string_view run_id, std::string_view status,
              std::optional<std::string_view> reason, std::int64_t changed) {
  // A conditional write that found the run in another status changes 0 rows and must not be logged
  // as a stop that happened.
  if (reason && changed > 0) log()->info("[run] run {} is {}: {}", run_id, status, *reason);
}

// No stage becomes NULL, which the counter UPDATE of write_progress_on reads as "leave the stage
// columns alone".
std::optional<std::string_view> stage_text(const std::optional<RunStage>& stage) {
  return stage ? std::optional<std::string_view>(stage->text) : std::nullopt;
}
std::optional<std::string_view> stage_kind_of(const std::optional<RunStage>& stage) {
  return stage ? stage->kind : std::nullopt;
}
// The view points into `stage`, so the stage must outlive the statement's binding. A stage without
// a detail binds NULL and thereby clears the old detail.
std::optional<std::string_view> stage_detail_of(const std::optional<RunStage>& stage) {
  return stage && stage->detail ? std::optional<std::string_view>(*stage->detail) : std::nullopt;
}

// Writes the cache (when dirty) and `stage` (when given) into the run's row on an open
// connection; `required_status` (when given) must be the run's status. Rows changed (1 when
// nothing needed writing).
Result<std::int64_t> write_progress_on(storage::Connection& db, std::string_view run_id,
                                       RunCounterCache& cache,
                                       std::optional<std::string_view> required_status,
                                       const std::optional<RunStage>& stage) {
  // The lock is held until the function returns, so the counters cannot change between being bound
  // and being marked clean. Callers must therefore not hold the cache's lock themselves.
  auto lock = cache.lock();
  if (!lock) return tl::unexpected(lock.error());
  RunCounters& c = **lock;
  // Reports 1 without touching the database, so the run's status is not tested on this path; a
  // caller reading "more than 0" as "still running" learns nothing new here.
  if (!c.dirty && !stage) return 1;
  const std::string now = common::now_rfc3339();
  // With dirty counters one UPDATE carries both counters and stage. There a NULL ?15 keeps all
  // three stage columns, while a given stage replaces them together, so a kind or detail never
  // stays behind from an older text. With clean counters only the stage is written. In both, a
  // NULL required status switches the status condition off.
  common::Result<storage::Statement> stmt =
      c.dirty ? db.prepare_cached(
                    "UPDATE step_runs SET total_scheduled = ?2, total_running = ?3, "
                    "total_completed = ?4, total_invalid = ?5, total_submit_retry = ?6, "
                    "total_qualified = ?7, total_unqualified = ?8, cursor = ?9, "
                    "current_expression = ?10, current_expression_status = ?11, "
                    "current_expression_updated_at = ?12, updated_at = ?13, "
                    "current_stage = COALESCE(?15, current_stage), "
                    "stage_kind = IIF(?15 IS NULL, stage_kind, ?16), "
                    "stage_detail = IIF(?15 IS NULL, stage_detail, ?17) "
                    "WHERE id = ?1 AND (?14 IS NULL OR status = ?14)")
              : db.prepare_cached(
                    "UPDATE step_runs SET current_stage = ?2, updated_at = ?3, stage_kind = ?5, "
                    "stage_detail = ?6 WHERE id = ?1 AND (?4 IS NULL OR status = ?4)");
  if (!stmt) return tl::unexpected(stmt.error());
  // The values follow the placeholder numbers, not the order in the SQL text: the required status
  // is ?14 in the long statement and ?4 in the short one. A column added to either needs the
  // numbers and this order changed together.
  const Status bound =
      c.dirty ? stmt->bind_all(run_id, c.total_scheduled, c.total_running, c.total_completed,
                               c.total_invalid, c.total_submit_retry, c.total_qualified,
                               c.total_unqualified, c.cursor, c.current_expression,
                               c.current_expression_status, c.current_expression_updated_at, now,
                               required_status, stage_text(stage), stage_kind_of(stage),
                               stage_detail_of(stage))
              : stmt->bind_all(run_id, stage_text(stage), now, required_status,
                               stage_kind_of(stage), stage_detail_of(stage));
  if (!bound) return tl::unexpected(bound.error());
  if (auto st = stmt->run(); !st) return tl::unexpected(st.error());
  // Must be read before another statement writes on this connection, as the count belongs to the
  // latest one.
  const std::int64_t changed = db.changes();
  // If the status condition matched no row the counters stay dirty, so a later write still carries
  // them.
  if (changed > 0) c.dirty = false;
  return changed;
}

// One count of a run's expressions: the only column of a one-row query, read as a count (a
// negative value reads as 0); 0 without a row.
struct Count {
  std::uint64_t value = 0;
};
const storage::RowTable<Count> kScheduledCount{{"COUNT(*)", &Count::value}};
// MAX over no rows is NULL in SQL; COALESCE turns that into 0, the cursor of a run that has
// reached no expression yet.
const storage::RowTable<Count> kCursorCount{{"COALESCE(MAX(sequence_no), 0)", &Count::value}};

// `sql` must select exactly the columns of `table` and take the run id as its only parameter, ?1.
Result<std::uint64_t> query_count(storage::Connection& db, const storage::RowTable<Count>& table,
                                  const std::string& sql, std::string_view run_id) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(run_id); !st) return tl::unexpected(st.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return 0;
  return table.read(*stmt).map([](Count c) { return c.value; });
}

// The expressions of one status in a run.
struct StatusCount {
  std::string status;
  std::uint64_t count = 0;
};
const storage::RowTable<StatusCount> kStatusCounts{{"status", &StatusCount::status},
                                                   {"COUNT(*)", &StatusCount::count}};

// The status is optional so that a NULL column can be read without an error.
struct RunStatusRow {
  std::optional<std::string> status;
};
const storage::RowTable<RunStatusRow> kRunStatusColumns{{"status", &RunStatusRow::status}};

struct RunIdRow {
  std::string id;
};
const storage::RowTable<RunIdRow> kRunIdColumns{{"id", &RunIdRow::id}};

// Writes only the counters, never a stage. The cache is looked at before a connection is asked
// for, so a clean cache costs no database access and returns 1.
Result<std::int64_t> write_progress(WorkspaceAccess workspace, std::string_view run_id,
                                    RunCounterCache& cache,
                                    std::optional<std::string_view> required_status) {
  {
    // This lock ends with its block because write_progress_on takes the same lock again. The
    // counters may change in between, which is harmless: the dirty flag is tested once more there.
    auto lock = cache.lock();
    if (!lock) return tl::unexpected(lock.error());
    if (!(*lock)->dirty) return 1;
  }
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  return write_progress_on(**db, run_id, cache, required_status, std::nullopt);
}

}  // namespace

// Fetches the one column instead of the whole run. An empty result stands for a missing run as
// well as for a NULL status.
Result<std::optional<std::string>> read_step_run_status(WorkspaceAccess workspace,
                                                        std::string_view run_id) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  static const std::string sql =
      fmt::format("SELECT {} FROM step_runs WHERE id = ?1", kRunStatusColumns.select_list());
  auto stmt = (*db)->prepare_cached(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(run_id); !st) return tl::unexpected(st.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return kRunStatusColumns.read(*stmt).map([](RunStatusRow r) { return std::move(r.status); });
}

Result<std::optional<StepRun>> load_step_run(WorkspaceAccess workspace, std::string_view run_id) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  return load_step_run_on(**db, run_id);
}

// The statuses are written into the SQL text rather than bound, so the text differs from one set
// to another and cannot be a static string like those of the other reads. The ids come back in no
// promised order.
Result<std::vector<std::string>> list_run_ids_in(WorkspaceAccess workspace, StatusSet statuses) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  const std::string sql = fmt::format("SELECT {} FROM step_runs WHERE status IN ({})",
                                      kRunIdColumns.select_list(), sql_word_list(statuses));
  auto stmt = (*db)->prepare_cached(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  std::vector<std::string> ids;
  auto read = storage::for_each_row(*stmt, [&](const storage::Statement& row) {
    return kRunIdColumns.read(row).map([&](RunIdRow r) { ids.push_back(std::move(r.id)); });
  });
  if (!read) return tl::unexpected(read.error());
  return ids;
}

Result<std::vector<std::string>> list_loop_driven_run_ids(WorkspaceAccess workspace) {
  return list_run_ids_in(std::move(workspace), kLoopDrivenRunStatuses);
}

// Newest run first. One row that cannot be read fails the whole list rather than being left out of
// it.
Result<std::vector<StepRun>> list_all_step_runs(WorkspaceAccess workspace) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  static const std::string sql = fmt::format("SELECT {} FROM step_runs ORDER BY created_at DESC",
                                             kStepRunColumns.select_list());
  auto stmt = (*db)->prepare_cached(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  std::vector<StepRun> runs;
  auto read = storage::for_each_row(*stmt, [&](const storage::Statement& row) -> Status {
    auto run = kStepRunColumns.read(row);
    if (!run) return tl::unexpected(run.error());
    runs.push_back(std::move(*run));
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return runs;
}

// Turns the "no such run" case, which load_step_run reports as an empty result, into an error, and
// also refuses a run of another stage: a run stored as "step3" but asked for as "step2" gives the
// message naming its id and "step2".
Result<StepRun> load_step_run_for_step(WorkspaceAccess workspace, std::string_view run_id,
                                       std::string_view step_name) {
  auto run = load_step_run(std::move(workspace), run_id);
  if (!run) return fail(run.error().message());
  if (!*run) return fail("任务不存在");
  if ((*run)->step_name != step_name) return common::failf("任务 {} 不属于 {}", run_id, step_name);
  return std::move(**run);
}

namespace {

// Every status write of a run: the stage text it brings is plain (no kind, no detail),
// finished_at is set only by a finishing write, and stop_reason is this write's (NULL clears
// it). `expected` empty: whatever the run's status; else only while it is one of them (at
// most three). `at`: the write's time (none: now). The number of rows changed.
Result<std::int64_t> write_run_status(WorkspaceAccess workspace, std::string_view run_id,
                                      std::initializer_list<std::string_view> expected,
                                      std::string_view status,
                                      std::optional<std::string_view> current_stage, bool finished,
                                      std::optional<std::string_view> reason,
                                      std::optional<std::string_view> at = std::nullopt) {
  // A NULL ?5 keeps the stored finished_at, so a write that does not finish the run leaves an
  // earlier finishing time in place. The stop reason has no such COALESCE: without a reason it is
  // cleared.
  static constexpr const char* kSetStatusSql =
      "UPDATE step_runs SET status = ?2, current_stage = ?3, updated_at = ?4, "
      "finished_at = COALESCE(?5, finished_at), stage_kind = NULL, stage_detail = NULL, "
      "stop_reason = ?6 WHERE id = ?1";
  // The list has a fixed three slots so that one statement text serves one, two or three expected
  // statuses.
  static const std::string kSetStatusIfSql =
      std::string(kSetStatusSql) + " AND status IN (?7, ?8, ?9)";
  // One time is used for updated_at and finished_at, so a finishing write stores the same value in
  // both.
  const std::string now = at ? std::string(*at) : common::now_rfc3339();
  const std::optional<std::string> finished_at =
      finished ? std::optional<std::string>(now) : std::nullopt;
  Result<std::int64_t> changed = 0;
  if (expected.size() == 0) {
    changed = execute_counted_write(std::move(workspace), kSetStatusSql, run_id, status,
                                    current_stage, now, finished_at, reason);
  } else {
    // Unused slots repeat the first.
    std::string_view slots[3];
    // Two expected statuses A and B fill the slots as A, B, A; the repeated value changes nothing
    // in an IN list. A fourth status would be dropped by the bound check, hence the limit of
    // three.
    std::size_t n = 0;
    for (auto e : expected) {
      if (n < 3) slots[n++] = e;
    }
    for (std::size_t i = n; i < 3; ++i) slots[i] = slots[0];
    changed =
        execute_counted_write(std::move(workspace), kSetStatusIfSql, run_id, status, current_stage,
                              now, finished_at, reason, slots[0], slots[1], slots[2]);
  }
  if (changed) log_stop(run_id, status, reason, *changed);
  return changed;
}

}  // namespace

// Writes whatever the run's present status is. An id without a row also succeeds, because the
// number of changed rows is not passed on; use transition_step_run_status where that matters.
Status update_step_run_status(WorkspaceAccess workspace, std::string_view run_id,
                              std::string_view status,
                              std::optional<std::string_view> current_stage, bool finished,
                              std::optional<std::string_view> reason,
                              std::optional<std::string_view> at) {
  auto changed = write_run_status(std::move(workspace), run_id, {}, status, current_stage, finished,
                                  reason, at);
  if (!changed) return tl::unexpected(changed.error());
  return {};
}

// Applies in whatever status the run is. Kind and detail are cleared with it, since they described
// the text being replaced.
Status update_step_run_stage(WorkspaceAccess workspace, std::string_view run_id,
                             std::string_view current_stage) {
  return execute_write(std::move(workspace),
                       "UPDATE step_runs SET current_stage = ?2, updated_at = ?3, "
                       "stage_kind = NULL, stage_detail = NULL WHERE id = ?1",
                       run_id, current_stage, common::now_rfc3339());
}

// Rebuilds the scheduled, running, completed, invalid and retry totals and the cursor from the
// expression rows. The qualified and unqualified totals are left as stored, and no RunCounterCache
// is updated, so counters held in memory keep their own values.
Status recount_step_run_totals(WorkspaceAccess workspace, std::string_view run_id) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  // Counting and writing under the write lock: a recount that counted before a run loop's
  // change but wrote after the loop's own (then clean) counters would leave stale totals.
  auto tx = storage::Transaction::begin(**db, storage::TransactionKind::kImmediate);
  if (!tx) return tl::unexpected(tx.error());

  static const std::string scheduled_sql = fmt::format(
      "SELECT {} FROM step_run_expressions WHERE run_id = ?1", kScheduledCount.select_list());
  auto scheduled = query_count(**db, kScheduledCount, scheduled_sql, run_id);
  if (!scheduled) return tl::unexpected(scheduled.error());

  // Statuses that match none of the tests below are counted in the scheduled total alone, so these
  // four need not add up to it.
  std::uint64_t running = 0, completed = 0, invalid = 0, submit_retry = 0;
  {
    // One row comes back per status present in the run, so a single pass fills all four totals.
    // For example, a group of 4 completed rows adds 4 to `completed` in one step.
    static const std::string sql =
        fmt::format("SELECT {} FROM step_run_expressions WHERE run_id = ?1 GROUP BY status",
                    kStatusCounts.select_list());
    auto stmt = (*db)->prepare_cached(sql);
    if (!stmt) return tl::unexpected(stmt.error());
    if (auto st = stmt->bind_all(run_id); !st) return st;
    auto counted = storage::for_each_row(*stmt, [&](const storage::Statement& row) -> Status {
      auto read = kStatusCounts.read(row);
      if (!read) return tl::unexpected(read.error());
      const auto& [status, count] = *read;
      if (is_in_flight_expression_status(status)) running += count;
      if (status == expression_status::kCompleted) completed += count;
      if (is_invalid_expression_status(status)) invalid += count;
      if (status == expression_status::kSubmitRetry) submit_retry += count;
      return {};
    });
    if (!counted) return counted;
  }

  // The cursor is the highest sequence number reached, not the number of rows reached: with rows
  // 1, 2 and 5 reached it is 5, not 3.
  static const std::string cursor_sql =
      fmt::format("SELECT {} FROM step_run_expressions WHERE run_id = ?1 AND status IN ({})",
                  kCursorCount.select_list(), sql_word_list(kReachedExpressionStatuses));
  auto cursor = query_count(**db, kCursorCount, cursor_sql, run_id);
  if (!cursor) return tl::unexpected(cursor.error());

  auto update = (*db)->prepare_cached(
      "UPDATE step_runs SET total_scheduled = ?2, total_running = ?3, total_completed = ?4, "
      "total_invalid = ?5, total_submit_retry = ?6, cursor = ?7, updated_at = ?8 WHERE id = ?1");
  if (!update) return tl::unexpected(update.error());
  if (auto st = update->bind_all(run_id, *scheduled, running, completed, invalid, submit_retry,
                                 *cursor, common::now_rfc3339());
      !st) {
    return st;
  }
  if (auto st = update->run(); !st) return st;
  // Until this commit the new totals are not visible to others, and each earlier return drops
  // them.
  return tx->commit();
}

// Writes dirty counters whatever the run's status, so it can still store the last counts of a run
// that has stopped running.
Status write_run_progress(WorkspaceAccess workspace, std::string_view run_id,
                          RunCounterCache& cache) {
  auto written = write_progress(std::move(workspace), run_id, cache, std::nullopt);
  if (!written) return tl::unexpected(written.error());
  return {};
}

// False means that dirty counters were refused because the run is no longer running or has no row;
// they then stay dirty. True is also returned when there was nothing to write.
Result<bool> write_running_run_progress(WorkspaceAccess workspace, std::string_view run_id,
                                        RunCounterCache& cache) {
  auto written = write_progress(std::move(workspace), run_id, cache, run_status::kRunning);
  if (!written) return tl::unexpected(written.error());
  return *written > 0;
}

// Changes the status only if it is one of `expected` at the moment of the UPDATE. When two callers
// race to move a run out of the same status, the first gets true and the other false, provided the
// new status is not itself in `expected`.
Result<bool> transition_step_run_status(WorkspaceAccess workspace, std::string_view run_id,
                                        std::initializer_list<std::string_view> expected,
                                        std::string_view status,
                                        std::optional<std::string_view> current_stage,
                                        bool finished, std::optional<std::string_view> reason,
                                        std::optional<std::string_view> at) {
  // write_run_status takes an empty list as "whatever the status", so it must not get one from
  // here; nothing expected means nothing changes.
  if (expected.size() == 0) return false;
  auto changed = write_run_status(std::move(workspace), run_id, expected, status, current_stage,
                                  finished, reason, at);
  if (!changed) return tl::unexpected(changed.error());
  return *changed > 0;
}

// Touches the stage columns alone and leaves the counters to the progress writes. False tells the
// caller that the run is not running any more, or does not exist.
Result<bool> update_running_run_stage(WorkspaceAccess workspace, std::string_view run_id,
                                      const RunStage& stage) {
  auto changed = execute_counted_write(
      std::move(workspace),
      "UPDATE step_runs SET current_stage = ?2, updated_at = ?3, stage_kind = ?5, "
      "stage_detail = ?6 WHERE id = ?1 AND status = ?4",
      run_id, stage.text, common::now_rfc3339(), run_status::kRunning, stage.kind, stage.detail);
  if (!changed) return tl::unexpected(changed.error());
  return *changed > 0;
}

// Puts stage and dirty counters into one UPDATE, so readers never see one without the other. As a
// stage is given, the database is reached even with clean counters, and the result does reflect
// the run's status.
Result<bool> write_running_stage_and_progress(WorkspaceAccess workspace, std::string_view run_id,
                                              const RunStage& stage, RunCounterCache& cache) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  auto written = write_progress_on(**db, run_id, cache, run_status::kRunning, stage);
  if (!written) return tl::unexpected(written.error());
  return *written > 0;
}

// Commits an expression's new status together with the run's counters, in this order: `first` if
// given, the expression row, the cache, the run's row. True means the expression row was changed
// and committed; false means it was not, though what `first` wrote may have been committed.
Result<bool> update_expression_and_progress_if(WorkspaceAccess workspace, RunCounterCache& cache,
                                               const ExpressionStatusUpdate& u,
                                               std::string_view run_id,
                                               const std::optional<RunStage>& stage,
                                               const TransactionStep& first) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  // Taking the write lock at the start keeps other writers out between the expression's update and
  // the run's.
  auto tx = storage::Transaction::begin(**db, storage::TransactionKind::kImmediate);
  if (!tx) return tl::unexpected(tx.error());
  // The counters as they were, put back when the transaction does not commit: they must keep
  // matching the rows, which keep their old status then.
  RunCounters before;
  {
    auto lock = cache.lock();
    if (!lock) return tl::unexpected(lock.error());
    // The copy includes the dirty flag. The lock is released right after, because apply_to_cache
    // and write_progress_on lock the cache themselves.
    before = **lock;
  }
  // Moves the saved counters out, so it can serve only once; each use returns at once.
  auto restore = [&](const common::Error& error) -> Result<bool> {
    if (auto lock = cache.lock()) **lock = std::move(before);
    return tl::unexpected(error);
  };
  bool first_wrote = false;
  if (first) {
    auto went = first(**db);
    if (!went) return restore(went.error());
    // No restore is needed on this path, as the cache has not been changed yet.
    if (!*went) return false;  // rolled back: nothing was written
    first_wrote = true;
  }
  auto row = store_detail::write_expression_row(**db, u);
  if (!row) return restore(row.error());
  if (*row == 0) {
    if (!first_wrote) return false;  // rolled back: nothing was written
    // The row was closed meanwhile: what `first` wrote stands on its own.
    if (auto st = tx->commit(); !st) return restore(st.error());
    return false;
  }
  // Applied only after the row really changed, so an update that matched nothing is not counted,
  // and before the run's row is written, so that the totals stored there include this expression.
  if (auto st = store_detail::apply_to_cache(cache, u); !st) return restore(st.error());
  // The row count is not tested on purpose of the result: if the run has left the running status
  // its own row stays as it is, yet the expression's outcome is still committed. The counters then
  // keep their dirty flag for a later write.
  auto written = write_progress_on(**db, run_id, cache, run_status::kRunning, stage);
  if (!written) return restore(written.error());
  // write_progress_on may already have marked the counters clean, so a failed commit has to bring
  // back the old flag as well as the old values; otherwise the cache would claim to match a row
  // that was rolled back.
  if (auto st = tx->commit(); !st) return restore(st.error());
  return true;
}

// Gathers what a loop needs for its next round. The result has no run when the id is unknown, a
// run without rows when it is not running or has no expression left to take, and otherwise the
// rows with the stage text already written.
Result<RunPass> begin_run_pass(WorkspaceAccess workspace, std::string_view run_id) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  // One transaction for the reads and the stage text: with other loops committing all the
  // time, every transaction that starts after one of their commits reads its pages again.
  // Immediate, since a read transaction may not upgrade to a write after another's commit.
  auto tx = storage::Transaction::begin(**db, storage::TransactionKind::kImmediate);
  if (!tx) return tl::unexpected(tx.error());
  RunPass pass;
  auto run = load_step_run_on(**db, run_id);
  if (!run) return tl::unexpected(run.error());
  // Leaving without a commit loses nothing here or at the next early returns, since only reads
  // have been done.
  if (!*run) return pass;
  pass.run = std::move(*run);
  if (pass.run->status != run_status::kRunning) return pass;
  auto rows = store_detail::select_next_on(**db, run_id, pass.run->n_jobs);
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) {
    // No task follows a row when a pass begins (one loop per run runs its tasks one after
    // another), so a row still dispatched here was left by a task that ended before its last
    // write: it is taken again (one with a simulation id is polled, never posted again) rather
    // than the run completing past it.
    rows = store_detail::select_left_open_on(**db, run_id, pass.run->n_jobs);
    if (!rows) return tl::unexpected(rows.error());
  }
  pass.rows = std::move(*rows);
  // With nothing to take, the stage text stays untouched and the caller decides what becomes of
  // the run.
  if (pass.rows.empty()) return pass;
  auto staged = (*db)->prepare_cached(
      "UPDATE step_runs SET current_stage = ?2, updated_at = ?3, stage_kind = NULL, "
      "stage_detail = NULL WHERE id = ?1 AND status = ?4");
  if (!staged) return tl::unexpected(staged.error());
  // The text names the first row only: if the pass holds rows 7, 8 and 9, it says 7. The front()
  // call relies on the empty check above.
  if (auto st = staged->bind_all(
          run_id, fmt::format("正在准备回测第 {} 条表达式", pass.rows.front().sequence_no),
          common::now_rfc3339(), run_status::kRunning);
      !st) {
    return tl::unexpected(st.error());
  }
  if (auto st = staged->run(); !st) return tl::unexpected(st.error());
  // Read before the commit, directly after the UPDATE it belongs to.
  pass.staged = (*db)->changes() > 0;
  if (auto st = tx->commit(); !st) return tl::unexpected(st.error());
  return pass;
}

// The event carries no data; it only signals that something changed, so a listener has to fetch
// the current state itself.
void emit_task_concurrency_updated(common::EventSink& events) {
  events.emit("task-concurrency-updated", nullptr);
}

}  // namespace signalyard::app_service::stage_runner
