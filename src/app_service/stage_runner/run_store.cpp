#include "app_service/stage_runner/run_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include "common/log.h"
#include "common/time.h"
#include "storage/database.h"
#include "storage/sqlite.h"

namespace signalyard::app_service::stage_runner {
using common::fail;
using common::Result;
using common::Status;
using storage::RowReader;
using storage::StoragePaths;
using storage::WorkspaceAccess;

namespace {

// Counts and counters are stored as signed 64-bit values; a negative one reads as 0.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// One column of a row table: its name and the member it fills. The table is the one list a
// SELECT names and its reader walks, in the same order.
template <class Row>
struct Column {
  std::string_view name;
  std::variant<std::string Row::*, std::optional<std::string> Row::*, std::uint64_t Row::*,
               std::int32_t Row::*>
      member;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class Row, std::size_t N>
std::string select_list(const Column<Row> (&columns)[N]) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

template <class Row, std::size_t N>
Result<Row> read_row(const storage::Statement& stmt, const Column<Row> (&columns)[N]) {
  RowReader r(stmt);
  Row row;
  for (int i = 0; i < static_cast<int>(N); ++i) {
    std::visit(
        Overloaded{[&](std::string Row::*m) { row.*m = r.text(i); },
                   [&](std::optional<std::string> Row::*m) { row.*m = r.optional_text(i); },
                   [&](std::uint64_t Row::*m) { row.*m = non_negative(r.int64(i)); },
                   [&](std::int32_t Row::*m) { row.*m = static_cast<std::int32_t>(r.int64(i)); }},
        columns[i].member);
  }
  if (!r.ok()) return tl::unexpected(r.error());
  return row;
}

const Column<StepRun> kStepRunColumns[] = {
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

const Column<StepRunExpression> kStepRunExpressionColumns[] = {
    {"id", &StepRunExpression::id},
    {"run_id", &StepRunExpression::run_id},
    {"scope_hash", &StepRunExpression::scope_hash},
    {"expression", &StepRunExpression::expression},
    {"expression_hash", &StepRunExpression::expression_hash},
    {"decay", &StepRunExpression::decay},
    {"sequence_no", &StepRunExpression::sequence_no},
    {"status", &StepRunExpression::status},
    {"simulation_id", &StepRunExpression::simulation_id},
    {"alpha_id", &StepRunExpression::alpha_id},
};

// The run with this id on an open connection; none when there is no such run.
Result<std::optional<StepRun>> load_step_run_on(storage::Connection& db, std::string_view run_id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM step_runs WHERE id = ?1", select_list(kStepRunColumns));
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(run_id); !st) return tl::unexpected(st.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::optional<StepRun>{};
  return read_row(*stmt, kStepRunColumns).map([](StepRun r) {
    return std::optional<StepRun>(std::move(r));
  });
}

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = common::logger("signalyard_lib::app_service::stage_runner::run_store");
  return logger;
}

// The log line of a status write that recorded a stop reason (one that changed a row).
void log_stop(std::string_view run_id, std::string_view status,
              std::optional<std::string_view> reason, std::int64_t changed) {
  if (reason && changed > 0) log()->info("[run] run {} is {}: {}", run_id, status, *reason);
}

// Prepares, binds and runs one write statement; the result is the number of rows it changed.
template <class... Args>
Result<std::int64_t> execute_counted_write(WorkspaceAccess workspace, std::string_view sql,
                                           const Args&... args) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  auto stmt = (*db)->prepare_cached(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(args...); !st) return tl::unexpected(st.error());
  if (auto st = stmt->run(); !st) return tl::unexpected(st.error());
  return (*db)->changes();
}

template <class... Args>
Status execute_write(WorkspaceAccess workspace, std::string_view sql, const Args&... args) {
  auto changed = execute_counted_write(std::move(workspace), sql, args...);
  if (!changed) return tl::unexpected(changed.error());
  return {};
}

// Records the expression's new status in the cache (current expression, then the counters).
Status apply_to_cache(RunCounterCache& cache, const ExpressionStatusUpdate& u) {
  {
    const std::string now = common::now_rfc3339();
    auto lock = cache.lock();
    if (!lock) return tl::unexpected(lock.error());
    (*lock)->current_expression = u.expression;
    (*lock)->current_expression_status = u.new_status;
    (*lock)->current_expression_updated_at = now;
    (*lock)->dirty = true;
  }
  auto lock = cache.lock();
  if (!lock) return tl::unexpected(lock.error());
  apply_expression_transition(**lock, u.sequence_no, u.old_status, u.new_status);
  return {};
}

constexpr const char* kExpressionRowUpdate =
    "UPDATE step_run_expressions SET status = ?2, simulation_id = COALESCE(?3, simulation_id), "
    "alpha_id = COALESCE(?4, alpha_id), failure_reason = ?5, last_error = ?6, updated_at = ?7, "
    "retry_count = COALESCE(?9, retry_count) WHERE id = ?1 AND (?8 IS NULL OR status = ?8)";

// The row write of an expression status change; rows changed.
Result<std::int64_t> write_expression_row(WorkspaceAccess workspace,
                                          const ExpressionStatusUpdate& u) {
  return execute_counted_write(std::move(workspace), kExpressionRowUpdate, u.row_id, u.new_status,
                               u.simulation_id, u.alpha_id, u.failure_reason, u.last_error,
                               common::now_rfc3339(), u.expected_stored_status, u.retry_count);
}

std::optional<std::string_view> stage_text(const std::optional<RunStage>& stage) {
  return stage ? std::optional<std::string_view>(stage->text) : std::nullopt;
}
std::optional<std::string_view> stage_kind_of(const std::optional<RunStage>& stage) {
  return stage ? stage->kind : std::nullopt;
}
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
  auto lock = cache.lock();
  if (!lock) return tl::unexpected(lock.error());
  RunCounters& c = **lock;
  if (!c.dirty && !stage) return 1;
  const std::string now = common::now_rfc3339();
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
  const std::int64_t changed = db.changes();
  if (changed > 0) c.dirty = false;
  return changed;
}

// One signed count, read as the first column of a one-row query.
Result<std::uint64_t> query_count(storage::Connection& db, std::string_view sql,
                                  std::string_view run_id) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(run_id); !st) return tl::unexpected(st.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return 0;
  return stmt->int64(0).map(non_negative);
}

Result<std::int64_t> write_progress(WorkspaceAccess workspace, std::string_view run_id,
                                    RunCounterCache& cache,
                                    std::optional<std::string_view> required_status) {
  {
    auto lock = cache.lock();
    if (!lock) return tl::unexpected(lock.error());
    if (!(*lock)->dirty) return 1;
  }
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  return write_progress_on(**db, run_id, cache, required_status, std::nullopt);
}

// One SELECT per status, merged: each walks the (run_id, status, sequence_no) index in order
// and the merge stops after `limit` rows. With `status IN (...)` the engine visited every
// pending row of the run (and its table row) to sort them, at every pass.
std::string select_by_status_sql(StatusSet statuses) {
  std::string out;
  for (const std::string_view& status : statuses) {
    if (!out.empty()) out += " UNION ALL ";
    out +=
        fmt::format("SELECT {} FROM step_run_expressions WHERE run_id = ?1 AND status = {}",
                    select_list(kStepRunExpressionColumns), sql_word_list(StatusSet(&status, 1)));
  }
  return out + " ORDER BY sequence_no ASC LIMIT ?2";
}

Result<std::vector<StepRunExpression>> select_rows_on(storage::Connection& db,
                                                      std::string_view run_id, std::uint64_t limit,
                                                      const std::string& sql) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  const auto bounded = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
  if (auto st = stmt->bind_all(run_id, bounded); !st) return tl::unexpected(st.error());
  std::vector<StepRunExpression> rows;
  auto read = storage::for_each_row(*stmt, [&](const storage::Statement& row) -> Status {
    auto e = read_row(row, kStepRunExpressionColumns);
    if (!e) return tl::unexpected(e.error());
    rows.push_back(std::move(*e));
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return rows;
}

Result<std::vector<StepRunExpression>> select_next_on(storage::Connection& db,
                                                      std::string_view run_id,
                                                      std::uint64_t limit) {
  static const std::string sql = select_by_status_sql(kDispatchableExpressionStatuses);
  return select_rows_on(db, run_id, limit, sql);
}

Result<std::vector<StepRunExpression>> select_left_open_on(storage::Connection& db,
                                                           std::string_view run_id,
                                                           std::uint64_t limit) {
  static const std::string sql = select_by_status_sql(kLeftOpenExpressionStatuses);
  return select_rows_on(db, run_id, limit, sql);
}

}  // namespace

Result<std::optional<std::string>> read_step_run_status(WorkspaceAccess workspace,
                                                        std::string_view run_id) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  auto stmt = (*db)->prepare_cached("SELECT status FROM step_runs WHERE id = ?1");
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(run_id); !st) return tl::unexpected(st.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return stmt->optional_text(0);
}

Result<std::optional<StepRun>> load_step_run(WorkspaceAccess workspace, std::string_view run_id) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  return load_step_run_on(**db, run_id);
}

Result<std::vector<std::string>> list_loop_driven_run_ids(WorkspaceAccess workspace) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  static const std::string sql = fmt::format("SELECT id FROM step_runs WHERE status IN ({})",
                                             sql_word_list(kLoopDrivenRunStatuses));
  auto stmt = (*db)->prepare_cached(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  return stmt->column_texts(0);
}

Result<std::vector<StepRun>> list_all_step_runs(WorkspaceAccess workspace) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  static const std::string sql = fmt::format("SELECT {} FROM step_runs ORDER BY created_at DESC",
                                             select_list(kStepRunColumns));
  auto stmt = (*db)->prepare_cached(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  std::vector<StepRun> runs;
  auto read = storage::for_each_row(*stmt, [&](const storage::Statement& row) -> Status {
    auto run = read_row(row, kStepRunColumns);
    if (!run) return tl::unexpected(run.error());
    runs.push_back(std::move(*run));
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return runs;
}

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
  static constexpr const char* kSetStatusSql =
      "UPDATE step_runs SET status = ?2, current_stage = ?3, updated_at = ?4, "
      "finished_at = COALESCE(?5, finished_at), stage_kind = NULL, stage_detail = NULL, "
      "stop_reason = ?6 WHERE id = ?1";
  static const std::string kSetStatusIfSql =
      std::string(kSetStatusSql) + " AND status IN (?7, ?8, ?9)";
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

Status update_step_run_stage(WorkspaceAccess workspace, std::string_view run_id,
                             std::string_view current_stage) {
  return execute_write(std::move(workspace),
                       "UPDATE step_runs SET current_stage = ?2, updated_at = ?3, "
                       "stage_kind = NULL, stage_detail = NULL WHERE id = ?1",
                       run_id, current_stage, common::now_rfc3339());
}

Status recount_step_run_totals(WorkspaceAccess workspace, std::string_view run_id) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  // Counting and writing under the write lock: a recount that counted before a run loop's
  // change but wrote after the loop's own (then clean) counters would leave stale totals.
  auto tx = storage::Transaction::begin(**db, storage::TransactionKind::kImmediate);
  if (!tx) return tl::unexpected(tx.error());

  auto scheduled =
      query_count(**db, "SELECT COUNT(*) FROM step_run_expressions WHERE run_id = ?1", run_id);
  if (!scheduled) return tl::unexpected(scheduled.error());

  std::uint64_t running = 0, completed = 0, invalid = 0, submit_retry = 0;
  {
    auto stmt = (*db)->prepare_cached(
        "SELECT status, COUNT(*) FROM step_run_expressions WHERE run_id = ?1 GROUP BY status");
    if (!stmt) return tl::unexpected(stmt.error());
    if (auto st = stmt->bind_all(run_id); !st) return st;
    auto counted = storage::for_each_row(*stmt, [&](const storage::Statement& row) -> Status {
      RowReader r(row);
      const std::string status = r.text(0);
      const std::uint64_t count = non_negative(r.int64(1));
      if (!r.ok()) return r.status();
      if (is_in_flight_expression_status(status)) running += count;
      if (status == expression_status::kCompleted) completed += count;
      if (is_invalid_expression_status(status)) invalid += count;
      if (status == expression_status::kSubmitRetry) submit_retry += count;
      return {};
    });
    if (!counted) return counted;
  }

  static const std::string cursor_sql = fmt::format(
      "SELECT COALESCE(MAX(sequence_no), 0) FROM step_run_expressions "
      "WHERE run_id = ?1 AND status IN ({})",
      sql_word_list(kReachedExpressionStatuses));
  auto cursor = query_count(**db, cursor_sql, run_id);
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
  return tx->commit();
}

Status stop_open_run_expressions(WorkspaceAccess workspace, std::string_view run_id,
                                 std::optional<std::string_view> at) {
  static const std::string sql = fmt::format(
      "UPDATE step_run_expressions SET status = ?3, updated_at = ?2 "
      "WHERE run_id = ?1 AND status IN ({})",
      sql_word_list(kOpenExpressionStatuses));
  return execute_write(std::move(workspace), sql, run_id,
                       at ? std::string(*at) : common::now_rfc3339(), expression_status::kStopped);
}

Status update_run_expression_status(WorkspaceAccess workspace, RunCounterCache& cache,
                                    const ExpressionStatusUpdate& u) {
  if (u.persist) {
    auto written = write_expression_row(std::move(workspace), u);
    if (!written) return tl::unexpected(written.error());
  }
  return apply_to_cache(cache, u);
}

Result<bool> update_run_expression_status_if(WorkspaceAccess workspace, RunCounterCache& cache,
                                             const ExpressionStatusUpdate& u) {
  if (u.persist) {
    auto written = write_expression_row(std::move(workspace), u);
    if (!written) return tl::unexpected(written.error());
    if (*written == 0) return false;
  }
  if (auto st = apply_to_cache(cache, u); !st) return tl::unexpected(st.error());
  return true;
}

Status write_run_progress(WorkspaceAccess workspace, std::string_view run_id,
                          RunCounterCache& cache) {
  auto written = write_progress(std::move(workspace), run_id, cache, std::nullopt);
  if (!written) return tl::unexpected(written.error());
  return {};
}

Result<bool> write_running_run_progress(WorkspaceAccess workspace, std::string_view run_id,
                                        RunCounterCache& cache) {
  auto written = write_progress(std::move(workspace), run_id, cache, run_status::kRunning);
  if (!written) return tl::unexpected(written.error());
  return *written > 0;
}

Result<bool> transition_step_run_status(WorkspaceAccess workspace, std::string_view run_id,
                                        std::initializer_list<std::string_view> expected,
                                        std::string_view status,
                                        std::optional<std::string_view> current_stage,
                                        bool finished, std::optional<std::string_view> reason,
                                        std::optional<std::string_view> at) {
  if (expected.size() == 0) return false;
  auto changed = write_run_status(std::move(workspace), run_id, expected, status, current_stage,
                                  finished, reason, at);
  if (!changed) return tl::unexpected(changed.error());
  return *changed > 0;
}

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

Result<std::vector<StepRunExpression>> select_next_run_expressions(WorkspaceAccess workspace,
                                                                   std::string_view run_id,
                                                                   std::uint64_t limit) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  return select_next_on(**db, run_id, limit);
}

Status store_expression_simulation_id(WorkspaceAccess workspace, std::string_view row_id,
                                      std::string_view simulation_id) {
  return execute_write(std::move(workspace),
                       "UPDATE step_run_expressions SET simulation_id = ?2, updated_at = ?3 "
                       "WHERE id = ?1",
                       row_id, simulation_id, common::now_rfc3339());
}

Result<std::optional<std::int64_t>> read_expression_retry_count(WorkspaceAccess workspace,
                                                                std::string_view row_id) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  return storage::query_optional_value<std::int64_t>(
      **db, "SELECT retry_count FROM step_run_expressions WHERE id = ?1", row_id);
}

Result<bool> write_running_stage_and_progress(WorkspaceAccess workspace, std::string_view run_id,
                                              const RunStage& stage, RunCounterCache& cache) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  auto written = write_progress_on(**db, run_id, cache, run_status::kRunning, stage);
  if (!written) return tl::unexpected(written.error());
  return *written > 0;
}

Result<bool> update_expression_and_progress_if(WorkspaceAccess workspace, RunCounterCache& cache,
                                               const ExpressionStatusUpdate& u,
                                               std::string_view run_id,
                                               const std::optional<RunStage>& stage,
                                               const TransactionStep& first) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  auto tx = storage::Transaction::begin(**db, storage::TransactionKind::kImmediate);
  if (!tx) return tl::unexpected(tx.error());
  // The counters as they were, put back when the transaction does not commit: they must keep
  // matching the rows, which keep their old status then.
  RunCounters before;
  {
    auto lock = cache.lock();
    if (!lock) return tl::unexpected(lock.error());
    before = **lock;
  }
  auto restore = [&](const common::Error& error) -> Result<bool> {
    if (auto lock = cache.lock()) **lock = std::move(before);
    return tl::unexpected(error);
  };
  bool first_wrote = false;
  if (first) {
    auto went = first(**db);
    if (!went) return restore(went.error());
    if (!*went) return false;  // rolled back: nothing was written
    first_wrote = true;
  }
  auto row = (*db)->prepare_cached(kExpressionRowUpdate);
  if (!row) return restore(row.error());
  if (auto st = row->bind_all(u.row_id, u.new_status, u.simulation_id, u.alpha_id, u.failure_reason,
                              u.last_error, common::now_rfc3339(), u.expected_stored_status,
                              u.retry_count);
      !st) {
    return restore(st.error());
  }
  if (auto st = row->run(); !st) return restore(st.error());
  if ((*db)->changes() == 0) {
    if (!first_wrote) return false;  // rolled back: nothing was written
    // The row was closed meanwhile: what `first` wrote stands on its own.
    if (auto st = tx->commit(); !st) return restore(st.error());
    return false;
  }
  if (auto st = apply_to_cache(cache, u); !st) return restore(st.error());
  auto written = write_progress_on(**db, run_id, cache, run_status::kRunning, stage);
  if (!written) return restore(written.error());
  if (auto st = tx->commit(); !st) return restore(st.error());
  return true;
}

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
  if (!*run) return pass;
  pass.run = std::move(*run);
  if (pass.run->status != run_status::kRunning) return pass;
  auto rows = select_next_on(**db, run_id, pass.run->n_jobs);
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) {
    // No task follows a row when a pass begins (one loop per run runs its tasks one after
    // another), so a row still dispatched here was left by a task that ended before its last
    // write: it is taken again (one with a simulation id is polled, never posted again) rather
    // than the run completing past it.
    rows = select_left_open_on(**db, run_id, pass.run->n_jobs);
    if (!rows) return tl::unexpected(rows.error());
  }
  pass.rows = std::move(*rows);
  if (pass.rows.empty()) return pass;
  auto staged = (*db)->prepare_cached(
      "UPDATE step_runs SET current_stage = ?2, updated_at = ?3, stage_kind = NULL, "
      "stage_detail = NULL WHERE id = ?1 AND status = ?4");
  if (!staged) return tl::unexpected(staged.error());
  if (auto st = staged->bind_all(
          run_id, fmt::format("正在准备回测第 {} 条表达式", pass.rows.front().sequence_no),
          common::now_rfc3339(), run_status::kRunning);
      !st) {
    return tl::unexpected(st.error());
  }
  if (auto st = staged->run(); !st) return tl::unexpected(st.error());
  pass.staged = (*db)->changes() > 0;
  if (auto st = tx->commit(); !st) return tl::unexpected(st.error());
  return pass;
}

void emit_task_concurrency_updated(common::EventSink& events) {
  events.emit("task-concurrency-updated", nullptr);
}

}  // namespace signalyard::app_service::stage_runner
