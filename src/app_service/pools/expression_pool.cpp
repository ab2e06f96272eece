#include "app_service/pools/expression_pool.h"

#include <fmt/format.h>

#include <initializer_list>
#include <limits>

#include "common/expression_hash.h"
#include "common/json/writer.h"
#include "storage/database.h"
#include "storage/row_table.h"

namespace signalyard::app_service {
namespace {

using storage::Connection;
using storage::StoragePaths;

// A negative number reads as 0; a decay outside the 32-bit range fails the read.
const storage::RowTable<ExpressionPoolRow> kPoolColumns{
    {"sequence_no", &ExpressionPoolRow::sequence_no},
    {"expression", &ExpressionPoolRow::expression},
    {"expression_hash", &ExpressionPoolRow::expression_hash},
    {"decay", &ExpressionPoolRow::decay}};

const std::string kLoadPoolSql = "SELECT " + kPoolColumns.select_list() +
                                 " FROM expressions WHERE scope_hash = ?1 ORDER BY sequence_no ASC";

constexpr const char* kInsertPoolRowSql =
    "INSERT INTO expressions (expression_id, scope_hash, strategy_id, dataset_id, expression, "
    "expression_hash, sequence_no, decay, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// The scope's rows in the order they were written (sequence number, so mostly rowid order):
// without INDEXED BY the planner may walk the (scope, hash) index, visiting the table and the
// other indexes in random order, which took twice as long for a large pool.
constexpr const char* kDeletePoolSql =
    "DELETE FROM expressions INDEXED BY idx_expressions_scope_seq WHERE scope_hash = ?1";

constexpr const char* kReplacePoolRowSql =
    "INSERT OR REPLACE INTO expressions (expression_id, scope_hash, strategy_id, dataset_id, "
    "expression, expression_hash, sequence_no, decay, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// A row that already holds exactly the new values but the time keeps its place and gets the new
// time: only the table's own page changes (no index holds created_at), where replacing it wrote
// a leaf of each of the four b-trees twice. Text is compared byte for byte (binary collation).
constexpr const char* kRefreshPoolRowSql =
    "UPDATE expressions SET created_at = ?9 WHERE expression_id = ?1 AND scope_hash = ?2 AND "
    "strategy_id = ?3 AND dataset_id = ?4 AND expression = ?5 AND expression_hash = ?6 AND "
    "sequence_no = ?7 AND decay = ?8";

// A row with the same id, scope and number takes the other values in place: the id and number
// indexes stay as they are, only the (scope, hash) index and the table's page change.
constexpr const char* kUpdatePoolRowSql =
    "UPDATE expressions SET strategy_id = ?3, dataset_id = ?4, expression = ?5, "
    "expression_hash = ?6, decay = ?8, created_at = ?9 WHERE expression_id = ?1 AND "
    "scope_hash = ?2 AND sequence_no = ?7";

constexpr const char* kDeleteBeyondSql =
    "DELETE FROM expressions INDEXED BY idx_expressions_scope_seq "
    "WHERE scope_hash = ?1 AND (sequence_no < 1 OR sequence_no > ?2)";

constexpr const char* kCountPoolSql =
    "SELECT COUNT(1) FROM expressions INDEXED BY idx_expressions_scope_seq WHERE scope_hash = ?1";

// The prefix range "?4:seed" <= scope < "?4:seee" holds exactly the keys that begin with
// "?4:seed", and unlike LIKE it is byte-exact and served by the scope index.
constexpr const char* kPruneSql =
    "DELETE FROM expressions WHERE dataset_id = ?1 AND strategy_id = ?2 AND scope_hash <> ?3 "
    "AND (scope_hash = ?4 OR (scope_hash >= ?4 || ':seed' AND scope_hash < ?4 || ':seee'))";

// Runs `statement` with one row's values as ?1 to ?9.
common::Status run_pool_row(storage::Statement& statement, std::string_view scope_hash,
                            std::string_view strategy_id, std::string_view dataset_id,
                            const ExpressionPoolRow& row, const std::string& created_at) {
  if (auto st = statement.reset(); !st) return st;
  if (auto st = statement.bind_all(pool_expression_id(scope_hash, row.sequence_no), scope_hash,
                                   strategy_id, dataset_id, row.expression, row.expression_hash,
                                   row.sequence_no, row.decay, created_at);
      !st) {
    return st;
  }
  return statement.run();
}

// Each row written, in the given order, by the first of `sqls` that changes a row; the last is a
// plain or a replacing insert, which always does. `first[i]`, when given, is where row i starts
// in `sqls`.
common::Status write_pool_rows_with(Connection& db, std::initializer_list<const char*> sqls,
                                    std::string_view scope_hash, std::string_view strategy_id,
                                    std::string_view dataset_id,
                                    const std::vector<ExpressionPoolRow>& rows,
                                    const std::string& created_at,
                                    const std::vector<std::uint8_t>& first = {}) {
  std::vector<storage::Statement> statements;
  for (const char* sql : sqls) {
    auto statement = db.prepare(sql);
    if (!statement) return tl::unexpected(statement.error());
    statements.push_back(std::move(*statement));
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t i = first.empty() ? 0 : first[r]; i < statements.size(); ++i) {
      if (auto st =
              run_pool_row(statements[i], scope_hash, strategy_id, dataset_id, rows[r], created_at);
          !st) {
        return st;
      }
      if (db.changes() == 1) break;
    }
  }
  return {};
}

// The scope's rows go, then the new rows are inserted.
common::Status delete_then_insert(Connection& db, std::string_view scope_hash,
                                  std::string_view strategy_id, std::string_view dataset_id,
                                  const std::vector<ExpressionPoolRow>& rows,
                                  const std::string& created_at) {
  auto remove = db.prepare(kDeletePoolSql);
  if (!remove) return tl::unexpected(remove.error());
  if (auto st = remove->bind_all(scope_hash); !st) return st;
  if (auto st = remove->run(); !st) return st;
  return write_pool_rows_with(db, {kInsertPoolRowSql}, scope_hash, strategy_id, dataset_id, rows,
                              created_at);
}

// Numbered 1, 2, ... in order, as the pool builders number them: then the ids are distinct and
// a row of the old pool with one of these numbers has one of these ids.
bool numbered_from_one(const std::vector<ExpressionPoolRow>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].sequence_no != i + 1) return false;
  }
  return true;
}

// Where each new row starts in the rewrite's statements (refresh, update in place, replacing
// insert), from what the scope holds now: a row that holds the same values starts at the
// refresh, a row with the same id and number but other values at the update, any other at the
// replacing insert. Only a guess: every statement checks what it changes and the insert always
// applies, so a pool that changed since is still written right, only slower.
constexpr std::uint8_t kStartRefresh = 0;
constexpr std::uint8_t kStartUpdate = 1;
constexpr std::uint8_t kStartReplace = 2;

// A stored row of the pool as the comparison reads it.
struct StoredPoolRow {
  std::int64_t sequence_no = 0;
  std::string expression_id;
  std::string strategy_id;
  std::string dataset_id;
  std::string expression;
  std::string expression_hash;
  std::int64_t decay = 0;
};

const storage::RowTable<StoredPoolRow> kStoredPoolColumns{
    {"sequence_no", &StoredPoolRow::sequence_no},
    {"expression_id", &StoredPoolRow::expression_id},
    {"strategy_id", &StoredPoolRow::strategy_id},
    {"dataset_id", &StoredPoolRow::dataset_id},
    {"expression", &StoredPoolRow::expression},
    {"expression_hash", &StoredPoolRow::expression_hash},
    {"decay", &StoredPoolRow::decay}};

const std::string kComparePoolSql =
    "SELECT " + kStoredPoolColumns.select_list() +
    " FROM expressions INDEXED BY idx_expressions_scope_seq WHERE scope_hash = ?1 "
    "ORDER BY sequence_no ASC";

// Covering reads of the scope's entries in the id and (scope, hash) indexes: they bring those
// pages into the connection's cache, as the comparison does for the table's.
constexpr const char* kReadIdIndexSql =
    "SELECT COUNT(1) FROM expressions WHERE expression_id >= ?1 || ':' AND "
    "expression_id < ?1 || ';'";
constexpr const char* kReadHashIndexSql =
    "SELECT COUNT(1) FROM expressions INDEXED BY idx_expressions_scope_expr WHERE scope_hash = ?1 "
    "AND expression_hash >= ''";

// Whether the stored row holds exactly `row`'s values (but the time).
bool stored_row_equals(const StoredPoolRow& stored, const std::string& id,
                       std::string_view strategy_id, std::string_view dataset_id,
                       const ExpressionPoolRow& row) {
  return stored.expression_id == id && stored.strategy_id == strategy_id &&
         stored.dataset_id == dataset_id && stored.expression == row.expression &&
         stored.expression_hash == row.expression_hash && stored.decay == row.decay;
}

// The start of each row of a pool numbered from one, read before the write lock is taken. The
// read also leaves the pages the rewrite will change in the connection's cache (kept into the
// write when no other connection commits meanwhile): a changed 110,000-row pool otherwise read
// and decrypted them page by page while it held the lock, about a third of its time.
common::Result<std::vector<std::uint8_t>> plan_pool_rewrite(
    Connection& db, std::string_view scope_hash, std::string_view strategy_id,
    std::string_view dataset_id, const std::vector<ExpressionPoolRow>& rows) {
  std::vector<std::uint8_t> start(rows.size(), kStartReplace);
  auto stored = db.prepare(kComparePoolSql);
  if (!stored) return tl::unexpected(stored.error());
  if (auto st = stored->bind_all(scope_hash); !st) return tl::unexpected(st.error());
  bool any_stored = false;
  bool any_differs = false;
  StoredPoolRow stored_row;
  auto read = storage::for_each_row(*stored, [&](const storage::Statement& row) -> common::Status {
    any_stored = true;
    // An unreadable row only leaves its new row at the replacing insert.
    if (!kStoredPoolColumns.read_into(row, stored_row)) return {};
    const std::int64_t number = stored_row.sequence_no;
    if (number < 1 || static_cast<std::uint64_t>(number) > rows.size()) return {};
    const std::size_t i = static_cast<std::size_t>(number - 1);
    const std::string id = pool_expression_id(scope_hash, rows[i].sequence_no);
    if (stored_row_equals(stored_row, id, strategy_id, dataset_id, rows[i])) {
      start[i] = kStartRefresh;
    } else if (stored_row.expression_id == id) {
      start[i] = kStartUpdate;
      any_differs = true;
    }
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  if (!any_stored) return start;
  for (const char* sql : {kReadIdIndexSql, any_differs ? kReadHashIndexSql : nullptr}) {
    if (sql == nullptr) continue;
    auto count = storage::query_optional_value<std::int64_t>(db, sql, scope_hash);
    if (!count) return tl::unexpected(count.error());
  }
  return start;
}

// REQUIRES: `start` is plan_pool_rewrite's for these rows, or empty when they are not numbered
// from one.
common::Status write_pool_rows(Connection& db, std::string_view scope_hash,
                               std::string_view strategy_id, std::string_view dataset_id,
                               const std::vector<ExpressionPoolRow>& rows,
                               const std::string& created_at,
                               const std::vector<std::uint8_t>& start) {
  if (!numbered_from_one(rows)) {
    return delete_then_insert(db, scope_hash, strategy_id, dataset_id, rows, created_at);
  }
  // Each new row takes the place of the old row with its id: a row that holds the same values
  // only gets the new time (a pool built again from the same fields is mostly such rows), a row
  // with the same id, scope and number takes the new values in place, and any other is
  // replaced: the replacing insert deletes the old row and inserts the new one. Deleting the
  // whole old pool first emptied every page of four b-trees only for the inserts to fill them
  // again, and cost about as much as the inserts.
  if (auto st =
          write_pool_rows_with(db, {kRefreshPoolRowSql, kUpdatePoolRowSql, kReplacePoolRowSql},
                               scope_hash, strategy_id, dataset_id, rows, created_at, start);
      !st) {
    return st;
  }
  // Then the old rows numbered beyond the new list.
  auto beyond = db.prepare(kDeleteBeyondSql);
  if (!beyond) return tl::unexpected(beyond.error());
  if (auto st = beyond->bind_all(scope_hash, rows.size()); !st) return st;
  if (auto st = beyond->run(); !st) return st;
  // An old row whose id and number disagree (never written so here) would still be there:
  // then the plain way, in the same transaction.
  auto count = storage::query_optional_value<std::int64_t>(db, kCountPoolSql, scope_hash);
  if (!count) return tl::unexpected(count.error());
  if (count->value_or(0) == static_cast<std::int64_t>(rows.size())) return {};
  return delete_then_insert(db, scope_hash, strategy_id, dataset_id, rows, created_at);
}

}  // namespace

std::vector<RunnableExpression> runnable_from_pool(std::vector<ExpressionPoolRow> rows) {
  std::vector<RunnableExpression> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    out.push_back(RunnableExpression{row.sequence_no, std::move(row.expression), row.decay});
  }
  return out;
}

NumberedPool number_pool(std::vector<ExpressionDecay> pairs) {
  NumberedPool pool;
  pool.rows.reserve(pairs.size());
  pool.runnable.reserve(pairs.size());
  std::uint64_t sequence_no = 0;
  for (auto& pair : pairs) {
    ++sequence_no;
    pool.rows.push_back(ExpressionPoolRow{pair.expression,
                                          common::compute_expression_hash(pair.expression),
                                          sequence_no, pair.decay});
    pool.runnable.push_back(
        RunnableExpression{sequence_no, std::move(pair.expression), pair.decay});
  }
  return pool;
}

std::string pool_expression_id(std::string_view scope_hash, std::uint64_t sequence_no) {
  return fmt::format("{}:{:06}", scope_hash, sequence_no);
}

common::Status use_pool_write_cache(Connection& db) {
  return db.execute("PRAGMA cache_size = -65536;");
}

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

common::Result<std::vector<ExpressionPoolRow>> load_expression_pool(Connection& db,
                                                                    std::string_view scope_hash) {
  auto stmt = db.prepare(kLoadPoolSql);
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(scope_hash); !st) return tl::unexpected(st.error());
  std::vector<ExpressionPoolRow> rows;
  auto read = storage::for_each_row(*stmt, [&](const storage::Statement& row) {
    return kPoolColumns.read(row).map(
        [&](ExpressionPoolRow stored) { rows.push_back(std::move(stored)); });
  });
  if (!read) return tl::unexpected(read.error());
  return rows;
}

common::Status replace_expression_pool(const StoragePaths& storage, std::string_view scope_hash,
                                       std::string_view strategy_id, std::string_view dataset_id,
                                       const std::vector<ExpressionPoolRow>& rows,
                                       const common::Clock& clock) {
  auto db = storage::open_workspace_database(storage);
  if (!db) return tl::unexpected(db.error());
  if (auto st = use_pool_write_cache(*db); !st) return st;
  // Everything that only reads comes before the transaction, whose first write takes the lock.
  std::vector<std::uint8_t> start;
  if (numbered_from_one(rows)) {
    auto plan = plan_pool_rewrite(*db, scope_hash, strategy_id, dataset_id, rows);
    if (!plan) return tl::unexpected(plan.error());
    start = std::move(*plan);
  }
  auto transaction = storage::Transaction::begin(*db, storage::TransactionKind::kDeferred);
  if (!transaction) return tl::unexpected(transaction.error());
  const std::string created_at = common::now_rfc3339(clock);
  // Leaving without commit rolls back, so the scope keeps what it held.
  if (auto st = write_pool_rows(*db, scope_hash, strategy_id, dataset_id, rows, created_at, start);
      !st) {
    return st;
  }
  return transaction->commit();
}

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
  return static_cast<std::uint64_t>(db->changes());
}

void emit_pool_progress(const std::optional<PoolProgressReporter>& reporter,
                        const PoolProgressPayload& payload) {
  if (!reporter || reporter->events == nullptr) return;
  reporter->events->emit(reporter->event_name, json::to_value(payload));
}

}  // namespace signalyard::app_service
