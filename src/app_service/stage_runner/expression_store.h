// The expression store: reads and writes of step_run_expressions rows, on a WorkspaceAccess as
// the run store's (run_store.h says how). Times written are the current UTC time in RFC 3339
// form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_service/stage_runner/run_records.h"
#include "common/error.h"
#include "storage/database.h"

namespace signalyard::app_service::stage_runner {

// Every pending, dispatching, submitted, running or submit_retry expression of the run
// becomes stopped, its updated_at `at` (none: now).
common::Status stop_open_run_expressions(storage::WorkspaceAccess workspace,
                                         std::string_view run_id,
                                         std::optional<std::string_view> at = std::nullopt);

struct ExpressionStatusUpdate {
  std::string row_id;
  std::string expression;
  std::uint64_t sequence_no = 0;
  std::string old_status;
  std::string new_status;
  std::optional<std::string> simulation_id;   // absent keeps the stored one
  std::optional<std::string> alpha_id;        // absent keeps the stored one
  std::optional<std::string> failure_reason;  // absent clears the column
  std::optional<std::string> last_error;      // absent clears the column
  bool persist = true;                        // false: counters only
  // The status the row must still have for the write to happen (the stage runner's
  // compare-and-set); none writes whatever the row holds.
  std::optional<std::string> expected_stored_status;
  // Written into retry_count when present.
  std::optional<std::int64_t> retry_count;
};

// Writes the expression row (when persisting), then records the current expression and applies
// the status transition in the cache. A failed write leaves the cache unchanged.
common::Status update_run_expression_status(storage::WorkspaceAccess workspace,
                                            RunCounterCache& cache,
                                            const ExpressionStatusUpdate& update);

// As above, but reports whether the row was written: false when `expected_stored_status` no
// longer matched (the row was closed meanwhile), in which case the cache stays unchanged.
common::Result<bool> update_run_expression_status_if(storage::WorkspaceAccess workspace,
                                                     RunCounterCache& cache,
                                                     const ExpressionStatusUpdate& update);

// Stores a simulation id on an expression row whatever its status (the id of a simulation the
// platform accepted after the row was closed, so that it is polled, never posted again).
common::Status store_expression_simulation_id(storage::WorkspaceAccess workspace,
                                              std::string_view row_id,
                                              std::string_view simulation_id);

// retry_count of an expression row; none when the row is gone.
common::Result<std::optional<std::int64_t>> read_expression_retry_count(
    storage::WorkspaceAccess workspace, std::string_view row_id);

}  // namespace signalyard::app_service::stage_runner
