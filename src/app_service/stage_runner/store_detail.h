// Internal to the run store and the expression store (run_store.cpp, expression_store.cpp):
// what the writes of both share.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "app_service/stage_runner/expression_store.h"
#include "app_service/stage_runner/run_records.h"
#include "common/error.h"
#include "storage/database.h"

namespace signalyard::app_service::stage_runner::store_detail {

// Prepares (cached), binds and runs one write statement; the number of rows it changed.
template <class... Args>
common::Result<std::int64_t> execute_counted_write(storage::WorkspaceAccess workspace,
                                                   std::string_view sql, const Args&... args) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  auto stmt = (*db)->prepare_cached(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(args...); !st) return tl::unexpected(st.error());
  if (auto st = stmt->run(); !st) return tl::unexpected(st.error());
  return (*db)->changes();
}

template <class... Args>
common::Status execute_write(storage::WorkspaceAccess workspace, std::string_view sql,
                             const Args&... args) {
  auto changed = execute_counted_write(std::move(workspace), sql, args...);
  if (!changed) return tl::unexpected(changed.error());
  return {};
}

// The row write of an expression status change (only while the row holds
// `expected_stored_status`, when given); rows changed.
common::Result<std::int64_t> write_expression_row(storage::WorkspaceAccess workspace,
                                                  const ExpressionStatusUpdate& u);

// Records the expression's new status in the cache (current expression, then the counters).
common::Status apply_to_cache(RunCounterCache& cache, const ExpressionStatusUpdate& u);

// On an open connection: the run's next `limit` expressions in pending or submit_retry, by
// sequence_no; and those a task left dispatched (kLeftOpenExpressionStatuses).
common::Result<std::vector<StepRunExpression>> select_next_on(storage::Connection& db,
                                                              std::string_view run_id,
                                                              std::uint64_t limit);
common::Result<std::vector<StepRunExpression>> select_left_open_on(storage::Connection& db,
                                                                   std::string_view run_id,
                                                                   std::uint64_t limit);

}  // namespace signalyard::app_service::stage_runner::store_detail
