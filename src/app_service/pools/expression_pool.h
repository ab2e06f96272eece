// Expression pools: the numbered expressions of one scope in the workspace table
// `expressions`, and the progress events through which the pool builders report each phase.
//
//   if (!*count_pool_expressions(storage, key)) {
//     must(replace_expression_pool(storage, key, strategy_id, dataset_id, rows));
//   }
//   auto rows = load_expression_pool(storage, key);  // ascending sequence_no
//
// Every operation opens its own connection to the workspace of `storage` and closes it before
// it returns. Database errors come back as the database layer gives them, without context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_service/pools/expression_generator.h"
#include "common/error.h"
#include "common/event_sink.h"
#include "common/json/record.h"
#include "common/time.h"
#include "storage/sqlite.h"
#include "storage/storage_paths.h"

namespace signalyard::app_service {

namespace json = common::json;

// One pool entry.
struct ExpressionPoolRow {
  std::string expression;
  std::string expression_hash;
  std::uint64_t sequence_no = 0;
  std::int32_t decay = 0;

  friend bool operator==(const ExpressionPoolRow&, const ExpressionPoolRow&) = default;
};

// One expression a run may take.
struct RunnableExpression {
  std::uint64_t sequence_no = 0;
  std::string expression;
  std::int32_t decay = 0;

  friend bool operator==(const RunnableExpression&, const RunnableExpression&) = default;
};
inline auto json_record(json::Tag<RunnableExpression>) {
  using R = RunnableExpression;
  return json::record<R>("RunnableExpression", json::field("sequenceNo", &R::sequence_no),
                         json::field("expression", &R::expression),
                         json::field("decay", &R::decay));
}

// A stored pool as runs take it (hashes dropped), in its order.
std::vector<RunnableExpression> runnable_from_pool(std::vector<ExpressionPoolRow> rows);

// Generated (expression, decay) pairs numbered 1, 2, ... in their order: the pool rows to
// store and the same entries as runnable expressions.
struct NumberedPool {
  std::vector<ExpressionPoolRow> rows;
  std::vector<RunnableExpression> runnable;
};
NumberedPool number_pool(std::vector<ExpressionDecay> pairs);

// "{scope}:{sequence_no}", the number zero-padded to at least six digits.
std::string pool_expression_id(std::string_view scope_hash, std::uint64_t sequence_no);

// Whether the scope has at least one row.
common::Result<bool> count_pool_expressions(const storage::StoragePaths& storage,
                                            std::string_view scope_hash);

// The rows of the scope in ascending sequence_no (empty when there are none). A negative stored
// sequence_no reads as 0; a decay that is not a 32-bit integer fails the whole load.
common::Result<std::vector<ExpressionPoolRow>> load_expression_pool(
    const storage::StoragePaths& storage, std::string_view scope_hash);
// The same on a connection the caller holds (run creation reads the pool inside its own
// transaction).
common::Result<std::vector<ExpressionPoolRow>> load_expression_pool(storage::Connection& db,
                                                                    std::string_view scope_hash);

// Writes `rows` as the whole pool of the scope in one transaction with one created_at (taken
// from `clock`): the scope's old rows go, also those beyond the new list. On any failure the
// transaction is rolled back and the scope keeps exactly what it held.
// One transaction, not several: readers take any row of a scope for a whole pool (a build
// reuses it, a run is created from it), so a pool written in parts would be reused half-written
// after a crash or read half old and half new meanwhile. It keeps the write lock short instead
// by reading the stored pool first, before the lock is taken (see expression_pool.cpp).
common::Status replace_expression_pool(const storage::StoragePaths& storage,
                                       std::string_view scope_hash, std::string_view strategy_id,
                                       std::string_view dataset_id,
                                       const std::vector<ExpressionPoolRow>& rows,
                                       const common::Clock& clock = common::system_clock());

// Deletes, within the data set and strategy, the pools other than `current_scope_hash` whose
// scope is `base_scope` or starts with `base_scope` + ":seed" (byte-exact prefix: case counts
// and "_" or "%" are plain characters). Returns the number of deleted rows.
common::Result<std::uint64_t> prune_stale_expression_pools(const storage::StoragePaths& storage,
                                                           std::string_view strategy_id,
                                                           std::string_view dataset_id,
                                                           std::string_view base_scope,
                                                           std::string_view current_scope_hash);

// Writers and deleters of pools hold a cache big enough for a whole pool: with SQLite's default
// cache, rewriting a 110,000-row pool kept the write lock past other writers' 5 s busy wait.
common::Status use_pool_write_cache(storage::Connection& db);

// The payload of the stage's "stepN:prepare-progress" event; every key is always written.
struct PoolProgressPayload {
  std::string phase;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> current;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> total_seed_count;
  std::optional<std::uint64_t> total_expression_count;
  std::optional<std::uint64_t> selected_expression_count;
  std::optional<bool> reused_expression_pool;
};
inline auto json_record(json::Tag<PoolProgressPayload>) {
  using R = PoolProgressPayload;
  return json::record<R>("PoolProgressPayload", json::field("phase", &R::phase),
                         json::field("detail", &R::detail), json::field("current", &R::current),
                         json::field("total", &R::total),
                         json::field("totalSeedCount", &R::total_seed_count),
                         json::field("totalExpressionCount", &R::total_expression_count),
                         json::field("selectedExpressionCount", &R::selected_expression_count),
                         json::field("reusedExpressionPool", &R::reused_expression_pool));
}

// Where a pool builder reports: the page's event sink and the stage's event name.
// REQUIRES: `events` outlives the build.
struct PoolProgressReporter {
  common::EventSink* events = nullptr;
  std::string event_name;
};

// Sends the payload when a reporter is given. Delivery is the sink's (best effort): a pool
// never stops for an event.
void emit_pool_progress(const std::optional<PoolProgressReporter>& reporter,
                        const PoolProgressPayload& payload);

}  // namespace signalyard::app_service
