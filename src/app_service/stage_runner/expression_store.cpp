/*
 * Keeps the rows of step_run_expressions and the in-memory run counters in step. A status change
 * goes to the row first and reaches the cache only after that write succeeded; the conditional
 * form also stops before the cache when no row matched. Selections return a run's rows in sequence
 * order for a fixed set of statuses. Stopping a run's open rows, storing a simulation id and
 * reading the retry count use the database alone, so the counters learn nothing from them.
 */
#include "app_service/stage_runner/expression_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "app_service/stage_runner/store_detail.h"
#include "common/time.h"
#include "storage/row_table.h"
#include "storage/sqlite.h"

namespace signalyard::app_service::stage_runner {
using common::Result;
using common::Status;
using storage::WorkspaceAccess;
using store_detail::execute_write;

namespace {

// The select list and the row reader both come from this table, so the column order in the SQL and
// in the decoding cannot drift apart.
const storage::RowTable<StepRunExpression> kStepRunExpressionColumns{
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

// A null ?3, ?4 or ?9 keeps the stored value through COALESCE, while a null ?5 or ?6 overwrites it
// with null. A null ?8 switches the status guard off. With ?8 as running and a row that is already
// stopped, no row changes, and that count of 0 is how a caller learns that it lost the row.
constexpr const char* kExpressionRowUpdate =
    "UPDATE step_run_expressions SET status = ?2, simulation_id = COALESCE(?3, simulation_id), "
    "alpha_id = COALESCE(?4, alpha_id), failure_reason = ?5, last_error = ?6, updated_at = ?7, "
    "retry_count = COALESCE(?9, retry_count) WHERE id = ?1 AND (?8 IS NULL OR status = ?8)";

// One SELECT per status, merged: each walks the (run_id, status, sequence_no) index in order
// and the merge stops after `limit` rows. With `status IN (...)` the engine visited every
// pending row of the run (and its table row) to sort them, at every pass.
std::string select_by_status_sql(StatusSet statuses) {
  std::string out;
  // ORDER BY and LIMIT are added once, after the last SELECT, and so apply to the merged rows and
  // not to each status. A row holds one status, so UNION ALL cannot return it twice as long as the
  // words differ.
  for (const std::string_view& status : statuses) {
    if (!out.empty()) out += " UNION ALL ";
    out +=
        fmt::format("SELECT {} FROM step_run_expressions WHERE run_id = ?1 AND status = {}",
                    kStepRunExpressionColumns.select_list(), sql_word_list(StatusSet(&status, 1)));
  }
  return out + " ORDER BY sequence_no ASC LIMIT ?2";
}

Result<std::vector<StepRunExpression>> select_rows_on(storage::Connection& db,
                                                      std::string_view run_id, std::uint64_t limit,
                                                      const std::string& sql) {
  // The callers pass the same text at every pass, which lets the prepared statement be reused.
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  // SQLite binds signed 64-bit integers and takes a negative LIMIT as no limit. A limit of 5 stays
  // 5, and anything above INT64_MAX is cut to INT64_MAX before the cast.
  const auto bounded = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
  if (auto st = stmt->bind_all(run_id, bounded); !st) return tl::unexpected(st.error());
  std::vector<StepRunExpression> rows;
  // A row that cannot be decoded fails the whole read, so the caller does not get a partial list.
  auto read = storage::for_each_row(*stmt, [&](const storage::Statement& row) -> Status {
    auto e = kStepRunExpressionColumns.read(row);
    if (!e) return tl::unexpected(e.error());
    rows.push_back(std::move(*e));
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return rows;
}

}  // namespace

namespace store_detail {

// The row write of an expression status change; rows changed.
Result<std::int64_t> write_expression_row(WorkspaceAccess workspace,
                                          const ExpressionStatusUpdate& u) {
  // The arguments bind to ?1 up to ?9 in this order; this list and kExpressionRowUpdate must
  // change together.
  return execute_counted_write(std::move(workspace), kExpressionRowUpdate, u.row_id, u.new_status,
                               u.simulation_id, u.alpha_id, u.failure_reason, u.last_error,
                               common::now_rfc3339(), u.expected_stored_status, u.retry_count);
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
  // The transition needs the old status as well as the new one, so the caller must pass the status
  // the counters last recorded for this expression.
  apply_expression_transition(**lock, u.sequence_no, u.old_status, u.new_status);
  return {};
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

}  // namespace store_detail

// Goes past the counter cache, so a caller that needs correct totals afterwards has to recount
// them from the rows.
Status stop_open_run_expressions(WorkspaceAccess workspace, std::string_view run_id,
                                 std::optional<std::string_view> at) {
  static const std::string sql = fmt::format(
      "UPDATE step_run_expressions SET status = ?3, updated_at = ?2 "
      "WHERE run_id = ?1 AND status IN ({})",
      sql_word_list(kOpenExpressionStatuses));
  return execute_write(std::move(workspace), sql, run_id,
                       at ? std::string(*at) : common::now_rfc3339(), expression_status::kStopped);
}

// Does not look at how many rows changed: the cache is updated even when `expected_stored_status`
// did not match. A caller that relies on that guard needs the conditional form below.
Status update_run_expression_status(WorkspaceAccess workspace, RunCounterCache& cache,
                                    const ExpressionStatusUpdate& u) {
  if (u.persist) {
    auto written = store_detail::write_expression_row(std::move(workspace), u);
    if (!written) return tl::unexpected(written.error());
  }
  return store_detail::apply_to_cache(cache, u);
}

Result<bool> update_run_expression_status_if(WorkspaceAccess workspace, RunCounterCache& cache,
                                             const ExpressionStatusUpdate& u) {
  // Without persist no row is looked at, so the guard is not tested and the answer is true once
  // the cache is updated.
  if (u.persist) {
    auto written = store_detail::write_expression_row(std::move(workspace), u);
    if (!written) return tl::unexpected(written.error());
    if (*written == 0) return false;
  }
  // The row is already changed at this point, so an error from here does not mean that the write
  // was undone.
  if (auto st = store_detail::apply_to_cache(cache, u); !st) return tl::unexpected(st.error());
  return true;
}

Status store_expression_simulation_id(WorkspaceAccess workspace, std::string_view row_id,
                                      std::string_view simulation_id) {
  return execute_write(std::move(workspace),
                       "UPDATE step_run_expressions SET simulation_id = ?2, updated_at = ?3 "
                       "WHERE id = ?1",
                       row_id, simulation_id, common::now_rfc3339());
}

// The column table above leaves retry_count out, so a selected expression does not carry it and it
// has to be read from the row.
Result<std::optional<std::int64_t>> read_expression_retry_count(WorkspaceAccess workspace,
                                                                std::string_view row_id) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  return storage::query_optional_value<std::int64_t>(
      **db, "SELECT retry_count FROM step_run_expressions WHERE id = ?1", row_id);
}

}  // namespace signalyard::app_service::stage_runner
