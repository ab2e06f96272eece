#include "storage/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace signalyard::storage {
using common::Error;
using common::fail;
using common::Result;
using common::Status;

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// The engine's failure `rc` (an extended result code) with its message. A lock another
// connection held past the busy time-out is of kind kBusy: SQLITE_BUSY and SQLITE_LOCKED with
// every extended code, SQLITE_BUSY_SNAPSHOT included (a read transaction that may no longer
// write; only a new transaction helps, which is what a retry of the whole unit does).
Error engine_error(int rc, std::string message) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return Error(common::ErrorKind::kBusy, std::move(message));
  }
  return Error(std::move(message));
}

// The busy time-out: retries after 1, 2, 3, 4 and then every 5 ms until the time-out has
// passed. SQLite's own handler backs off to sleeps of 100 ms, and with several writers taking
// turns (run loops) a waiting one then keeps missing its turn: measured with 8 loops on 2
// cores, the slowest run took up to 2.7 times as long as the fastest, against at most 1.3 with
// these short steps. A busy wait runs on the thread that steps the statement, so its start is
// kept per thread.
//
// A checkpoint that waits for readers (restart_large_log) waits for at most
// checkpoint_wait_ms instead, set on its thread for the call.
thread_local std::intptr_t checkpoint_wait_ms = -1;

int wait_in_short_steps(void* timeout_ms, int count) {
  thread_local std::chrono::steady_clock::time_point since;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) since = now;
  const std::intptr_t limit =
      checkpoint_wait_ms >= 0 ? checkpoint_wait_ms : reinterpret_cast<std::intptr_t>(timeout_ms);
  if (now - since >= std::chrono::milliseconds(limit)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(count + 1, 5)));
  return 1;
}

// How long a checkpoint after a commit waits for readers still on the log. Other writers wait
// meanwhile (the checkpoint holds the write lock), so it stays far below their busy time-out;
// readers are done within a few milliseconds, since none is held across network traffic.
constexpr std::intptr_t kCheckpointWaitMs = 25;

// The write-ahead log hook: runs after each commit, once the commit's locks are released, with
// the log's size in pages. SQLite's automatic checkpoint is a passive one at every commit that
// leaves the log at its limit or above; with several connections writing all the time, a
// reader nearly always holds an older snapshot then, the log is never started over and stays
// above the limit, so that checkpoints (two syncs each) followed every other commit. A restart
// checkpoint waits a moment for those readers and leaves a log that the next write starts over;
// when they don't finish in time it checkpoints what it can, as the passive one does, and the
// next commit tries again.
int restart_large_log(void* pages, sqlite3* db, const char* name, int log_pages) {
  if (log_pages < reinterpret_cast<std::intptr_t>(pages)) return SQLITE_OK;
  checkpoint_wait_ms = kCheckpointWaitMs;
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  checkpoint_wait_ms = -1;
  return SQLITE_OK;
}

// The client-data name under which a handle keeps its StatementCache.
constexpr const char* kStatementCacheName = "signalyard.statement_cache";
// Statements kept per handle; more are finalized when they are done.
constexpr std::size_t kCachedStatementsPerHandle = 32;

}  // namespace

// The statements prepare_cached() keeps with one handle. The handle holds it as client data
// (a heap-allocated shared_ptr); every Statement taken out of it holds it too, so a statement
// still in use when its handle is closed can still come back (and is finalized then).
class StatementCache {
 public:
  // An idle statement prepared from exactly `sql`, now in use; null when none is kept.
  sqlite3_stmt* take(std::string_view sql) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      if (!e.in_use && e.sql == sql) {
        e.in_use = true;
        return e.stmt;
      }
    }
    return nullptr;
  }
  // Whether a new statement of `sql` is to be kept (then it counts as in use).
  bool adopt(std::string_view sql, sqlite3_stmt* stmt) {
    std::lock_guard lock(mutex_);
    if (closed_ || entries_.size() >= kCachedStatementsPerHandle) return false;
    entries_.push_back({std::string(sql), stmt, true});
    return true;
  }
  void give_back(sqlite3_stmt* stmt) noexcept {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->stmt != stmt) continue;
      if (closed_) {
        sqlite3_finalize(stmt);
        entries_.erase(it);
      } else {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        it->in_use = false;
      }
      return;
    }
    sqlite3_finalize(stmt);  // not reached: every statement given out has its entry
  }
  // Finalizes the idle statements; those in use are finalized when they come back.
  void close() noexcept {
    std::lock_guard lock(mutex_);
    closed_ = true;
    std::erase_if(entries_, [](const Entry& e) {
      if (e.in_use) return false;
      sqlite3_finalize(e.stmt);
      return true;
    });
  }
  bool holds_idle(sqlite3_stmt* stmt) {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.stmt == stmt) return !e.in_use;
    }
    return false;
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  bool closed_ = false;         // guarded by mutex_
};

namespace {

std::shared_ptr<StatementCache>* cache_slot(sqlite3* db) {
  return static_cast<std::shared_ptr<StatementCache>*>(
      sqlite3_get_clientdata(db, kStatementCacheName));
}

}  // namespace

void close_handle(sqlite3* db) noexcept {
  if (db == nullptr) return;
  if (auto* slot = cache_slot(db)) {
    (*slot)->close();
    // Deletes the slot (its destructor); Statements still out keep the cache alive.
    sqlite3_set_clientdata(db, kStatementCacheName, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

bool is_idle_handle(sqlite3* db) noexcept {
  if (sqlite3_get_autocommit(db) == 0) return false;
  auto* slot = cache_slot(db);
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(db, stmt)) {
    if (slot == nullptr || !(*slot)->holds_idle(stmt)) return false;
  }
  return true;
}

// ---- Connection

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    home_ = std::move(other.home_);
  }
  return *this;
}

void Connection::close() {
  if (db_ == nullptr) return;
  if (home_ != nullptr) {
    std::exchange(home_, nullptr)->take_back(std::exchange(db_, nullptr), false);
  } else {
    close_handle(std::exchange(db_, nullptr));
  }
}

void Connection::release() {
  if (db_ == nullptr || home_ == nullptr) return close();
  const bool clean = is_idle_handle(db_);
  std::exchange(home_, nullptr)->take_back(std::exchange(db_, nullptr), clean);
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  const std::string outer = "failed to open database at " + path.string();
  const std::string& native = path.native();
  if (native.empty() || native.find('\0') != std::string::npos) {
    return fail(Error("the path can't be handed to the database engine").context(outer));
  }
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // With URI names enabled, only a name that begins with "file:" is read as a URI. Absolute
  // paths never do, so a relative path is made absolute first (":memory:" stays as it is).
  std::error_code ec;
  std::filesystem::path target =
      path.is_absolute() || native == ":memory:" ? path : std::filesystem::absolute(path, ec);
  if (ec) return fail(Error(ec.message()).context(outer));
  const int rc = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(Error(std::move(message)).context(outer));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Status Connection::execute(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string out = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(engine_error(sqlite3_extended_errcode(db_), std::move(out)));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(engine_error(rc, error_message()));
  }
  if (stmt == nullptr) return fail("the statement text holds no statement");
  return Statement(db_, stmt);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  auto* slot = cache_slot(db_);
  if (slot == nullptr) {
    slot = new std::shared_ptr<StatementCache>(std::make_shared<StatementCache>());
    if (sqlite3_set_clientdata(db_, kStatementCacheName, slot, [](void* p) {
          delete static_cast<std::shared_ptr<StatementCache>*>(p);
        }) != SQLITE_OK) {
      return prepare(sql);  // (the destructor has deleted the slot)
    }
  }
  std::shared_ptr<StatementCache> cache = *slot;
  if (sqlite3_stmt* kept = cache->take(sql)) {
    Statement statement(db_, kept);
    statement.cache_ = std::move(cache);
    return statement;
  }
  auto statement = prepare(sql);
  if (statement && cache->adopt(sql, statement->stmt_)) statement->cache_ = std::move(cache);
  return statement;
}

Status Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_handler(db_, wait_in_short_steps,
                           reinterpret_cast<void*>(static_cast<std::intptr_t>(milliseconds))) !=
      SQLITE_OK) {
    return fail(error_message());
  }
  return {};
}

Status Connection::set_log_checkpoint(int pages) {
  if (db_ == nullptr) return fail(error_message());
  sqlite3_wal_hook(db_, restart_large_log,
                   reinterpret_cast<void*>(static_cast<std::intptr_t>(pages)));
  return {};
}

bool Connection::file_moved() const {
  int moved = 1;
  if (db_ == nullptr ||
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return true;
  }
  return moved != 0;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::string Connection::error_message() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "the connection is closed";
}

// ---- Statement

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    finish();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Statement::~Statement() { finish(); }

void Statement::finish() noexcept {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    std::exchange(cache_, nullptr)->give_back(std::exchange(stmt_, nullptr));
  } else {
    sqlite3_finalize(std::exchange(stmt_, nullptr));
  }
}

Status Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return fail(engine_error(rc, sqlite3_errmsg(db_)));
  return {};
}

Status Statement::bind(int index, std::string_view text) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, std::nullptr_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Status Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_uint64(int index, std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value > kMax) {
    return common::failf("integer {} is too large to be stored in the database (the limit is {})",
                         value, kMax);
  }
  return bind_int64(index, static_cast<std::int64_t>(value));
}

Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(engine_error(rc, sqlite3_errmsg(db_)));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return {};
  }
}

Result<std::vector<std::string>> Statement::column_texts(int column) {
  std::vector<std::string> values;
  for (;;) {
    auto row = step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return values;
    auto value = text(column);
    if (!value) return tl::unexpected(value.error());
    values.push_back(std::move(*value));
  }
}

Status Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return fail(engine_error(rc, sqlite3_errmsg(db_)));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Error Statement::type_error(int column) const {
  return Error(fmt::format("invalid column type {} at index: {}, name: {}",
                           type_name(sqlite3_column_type(stmt_, column)), column,
                           column_name(column)));
}

Result<std::string> Statement::text(int column) const {
  return text_view(column).map([](std::string_view text) { return std::string(text); });
}

Result<std::string_view> Statement::text_view(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(type_error(column));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return std::string_view();
  return std::string_view(data, static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  return text(column).map([](std::string s) { return std::optional<std::string>(std::move(s)); });
}

Result<std::int64_t> Statement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return fail(type_error(column));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>{};
  return int64(column).map([](std::int64_t v) { return std::optional<std::int64_t>(v); });
}

Result<double> Statement::real(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  if (type != SQLITE_FLOAT) return fail(type_error(column));
  return sqlite3_column_double(stmt_, column);
}

Result<std::optional<double>> Statement::optional_real(int column) const {
  if (is_null(column)) return std::optional<double>{};
  return real(column).map([](double v) { return std::optional<double>(v); });
}

// ---- Transaction

Result<Transaction> Transaction::begin(Connection& connection, TransactionKind kind) {
  const char* sql = kind == TransactionKind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  if (auto st = connection.execute(sql); !st) return tl::unexpected(st.error());
  return Transaction(&connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr && connection_->is_open()) {
    (void)connection_->execute("ROLLBACK");
  }
}

Status Transaction::commit() {
  if (connection_ == nullptr) return fail("the transaction has already ended");
  auto st = connection_->execute("COMMIT");
  if (st) connection_ = nullptr;
  return st;
}

}  // namespace signalyard::storage
