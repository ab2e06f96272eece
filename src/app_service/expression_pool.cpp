/*
 * Keeps ordered pools of expressions in the workspace table `expressions`, one pool per scope
 * hash, and reads them back. Pairs are first numbered from 1; that number fixes both the row id
 * and the order in which a pool is loaded again. Replacing a pool swaps all rows of its scope in
 * one transaction, while pruning removes related scopes of the same dataset and strategy in a
 * single DELETE. Functions that take storage paths open their own connection, the others work on
 * the caller's.
 */
#include "app_service/expression_pool.h"

#include <fmt/format.h>

#include <limits>

#include "common/expression_hash.h"
#include "common/json/writer.h"
#include "storage/database.h"

namespace signalyard::app_service {
namespace {

using storage::Connection;
using storage::StoragePaths;

// load_expression_pool reads these columns by position, so their order must change in both places.
constexpr const char* kLoadPoolSql =
    "SELECT sequence_no, expression, expression_hash, decay FROM expressions "
    "WHERE scope_hash = ?1 ORDER BY sequence_no ASC";

// write_pool_rows binds ?1 to ?9 in exactly this order.
constexpr const char* kInsertPoolRowSql =
    "INSERT INTO expressions (expression_id, scope_hash, strategy_id, dataset_id, expression, "
    "expression_hash, sequence_no, decay, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// The prefix range "?4:seed" <= scope < "?4:seee" holds exactly the keys that begin with
// "?4:seed", and unlike LIKE it is byte-exact and served by the scope index.
constexpr const char* kPruneSql =
    "DELETE FROM expressions WHERE dataset_id = ?1 AND strategy_id = ?2 AND scope_hash <> ?3 "
    "AND (scope_hash = ?4 OR (scope_hash >= ?4 || ':seed' AND scope_hash < ?4 || ':seee'))";

// Must run inside the caller's transaction: the scope is emptied first, and an insert that fails
// later would otherwise leave it partly filled. The old rows go first because a new row with the
// same sequence number gets the same expression_id. An empty list simply clears the scope.
common::Status write_pool_rows(Connection& db, std::string_view scope_hash,
                               std::string_view strategy_id, std::string_view dataset_id,
                               const std::vector<ExpressionPoolRow>& rows,
                               const std::string& created_at) {
  auto remove = db.prepare("DELETE FROM expressions WHERE scope_hash = ?1");
  if (!remove) return tl::unexpected(remove.error());
  if (auto st = remove->bind_all(scope_hash); !st) return st;
  if (auto st = remove->run(); !st) return st;

  auto insert = db.prepare(kInsertPoolRowSql);
  if (!insert) return tl::unexpected(insert.error());
  for (const auto& row : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so every
    // pass after the first depends on this.
    if (auto st = insert->reset(); !st) return st;
    if (auto st = insert->bind_all(pool_expression_id(scope_hash, row.sequence_no), scope_hash,
                                   strategy_id, dataset_id, row.expression, row.expression_hash,
                                   row.sequence_no, row.decay, created_at);
        !st) {
      return st;
    }
    if (auto st = insert->run(); !st) return st;
  }
  return {};
}

}  // namespace

// Takes the rows by value so that the texts can be moved out. Order and sequence numbers stay as
// loaded, and the hash is dropped.
std::vector<RunnableExpression> runnable_from_pool(std::vector<ExpressionPoolRow> rows) {
  std::vector<RunnableExpression> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    out.push_back(RunnableExpression{row.sequence_no, std::move(row.expression), row.decay});
  }
  return out;
}

// Builds the stored rows and the run list side by side, so entry k of both carries sequence number
// k + 1. Repeated expressions are kept, each under its own number.
NumberedPool number_pool(std::vector<ExpressionDecay> pairs) {
  NumberedPool pool;
  pool.rows.reserve(pairs.size());
  pool.runnable.reserve(pairs.size());
  std::uint64_t sequence_no = 0;
  for (auto& pair : pairs) {
    ++sequence_no;
    // The row copies and hashes the text before the statement below moves it away; swapping the
    // two would store an emptied expression.
    pool.rows.push_back(ExpressionPoolRow{pair.expression,
                                          common::compute_expression_hash(pair.expression),
                                          sequence_no, pair.decay});
    pool.runnable.push_back(
        RunnableExpression{sequence_no, std::move(pair.expression), pair.decay});
  }
  return pool;
}

// Scope "abc" and number 7 give "abc:000007". The padding makes ids of one scope sort as text in
// numeric order up to 999999; larger numbers just become longer and stay distinct.
std::string pool_expression_id(std::string_view scope_hash, std::uint64_t sequence_no) {
  return fmt::format("{}:{:06}", scope_hash, sequence_no);
}

// A negative cache_size is a size in KiB, here 64 MiB. SQLite applies it to this connection only
// and does not store it in the file.
common::Status use_pool_write_cache(Connection& db) {
  return db.execute("PRAGMA cache_size = -65536;");
}

// Refuses a value that does not fit instead of letting the cast change it: 2147483648, one above
// the maximum, is an error that names the column.
common::Result<std::int32_t> read_int32_column(const storage::Statement& stmt, int column) {
  auto value = stmt.int64(column);
  if (!value) return tl::unexpected(value.error());
  if (*value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    return common::failf("integer {} out of range for i32 at index: {}, name: {}", *value, column,
                         stmt.column_name(column));
  }
  return static_cast<std::int32_t>(*value);
}

// Answers whether the scope holds at least one row, not how many. A failed open or read is
// returned as an error, so callers can tell it from an empty pool.
common::Result<bool> count_pool_expressions(const StoragePaths& storage,
                                            std::string_view scope_hash) {
  auto db = storage::open_workspace_database(storage);
  if (!db) return tl::unexpected(db.error());
  auto stmt = db->prepare("SELECT COUNT(1) FROM expressions WHERE scope_hash = ?1");
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(scope_hash); !st) return tl::unexpected(st.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return false;
  auto count = stmt->int64(0);
  if (!count) return tl::unexpected(count.error());
  return *count > 0;
}

common::Result<std::vector<ExpressionPoolRow>> load_expression_pool(const StoragePaths& storage,
                                                                    std::string_view scope_hash) {
  auto db = storage::open_workspace_database(storage);
  if (!db) return tl::unexpected(db.error());
  return load_expression_pool(*db, scope_hash);
}

// An unknown scope gives an empty list, not an error. One unreadable row fails the whole load, so
// a caller does not get a pool with gaps.
common::Result<std::vector<ExpressionPoolRow>> load_expression_pool(Connection& db,
                                                                    std::string_view scope_hash) {
  auto stmt = db.prepare(kLoadPoolSql);
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(scope_hash); !st) return tl::unexpected(st.error());
  std::vector<ExpressionPoolRow> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    storage::RowReader r(*stmt);
    const std::int64_t sequence_no = r.int64(0);
    ExpressionPoolRow row;
    row.expression = r.text(1);
    row.expression_hash = r.text(2);
    // One check covers the three reads above, and it comes before the row is kept. The decay is
    // read apart because it needs the range check as well.
    if (!r.ok()) return tl::unexpected(r.error());
    auto decay = read_int32_column(*stmt, 3);
    if (!decay) return tl::unexpected(decay.error());
    // A negative number becomes 0, since the bare cast would turn -1 into 18446744073709551615.
    row.sequence_no = sequence_no < 0 ? 0 : static_cast<std::uint64_t>(sequence_no);
    row.decay = *decay;
    rows.push_back(std::move(row));
  }
  return rows;
}

common::Status replace_expression_pool(const StoragePaths& storage, std::string_view scope_hash,
                                       std::string_view strategy_id, std::string_view dataset_id,
                                       const std::vector<ExpressionPoolRow>& rows,
                                       const common::Clock& clock) {
  auto db = storage::open_workspace_database(storage);
  if (!db) return tl::unexpected(db.error());
  if (auto st = use_pool_write_cache(*db); !st) return st;
  // A deferred transaction takes SQLite's write lock only at its first write, here the DELETE in
  // write_pool_rows.
  auto transaction = storage::Transaction::begin(*db, storage::TransactionKind::kDeferred);
  if (!transaction) return tl::unexpected(transaction.error());
  // Read once, so all rows of the pool carry the same creation time.
  const std::string created_at = common::now_rfc3339(clock);
  // Leaving without commit rolls back, so the scope keeps what it held.
  if (auto st = write_pool_rows(*db, scope_hash, strategy_id, dataset_id, rows, created_at); !st) {
    return st;
  }
  return transaction->commit();
}

// With base scope "a" this removes "a", "a:seed" and "a:seed1" but keeps "a:other", and the
// current scope is kept even when it matches. The result counts deleted rows, not scopes.
common::Result<std::uint64_t> prune_stale_expression_pools(const StoragePaths& storage,
                                                           std::string_view strategy_id,
                                                           std::string_view dataset_id,
                                                           std::string_view base_scope,
                                                           std::string_view current_scope_hash) {
  auto db = storage::open_workspace_database(storage);
  if (!db) return tl::unexpected(db.error());
  if (auto st = use_pool_write_cache(*db); !st) return tl::unexpected(st.error());
  auto stmt = db->prepare(kPruneSql);
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(dataset_id, strategy_id, current_scope_hash, base_scope); !st) {
    return tl::unexpected(st.error());
  }
  if (auto st = stmt->run(); !st) return tl::unexpected(st.error());
  // changes() reports the latest completed write on the connection, so no other write may come
  // between the DELETE and this call.
  return static_cast<std::uint64_t>(db->changes());
}

// Progress is optional: without a reporter, or with one that has no event sink, the payload is
// dropped silently.
void emit_pool_progress(const std::optional<PoolProgressReporter>& reporter,
                        const PoolProgressPayload& payload) {
  if (!reporter || reporter->events == nullptr) return;
  reporter->events->emit(reporter->event_name, json::to_value(payload));
}

}  // namespace signalyard::app_service
