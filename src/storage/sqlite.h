// A small RAII layer over the SQLite (SQLCipher) C interface: connections, prepared statements
// with bound parameters, strict column reads and transactions. All SQL of the program goes
// through it; values are always bound, never pasted into statement text.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace signalyard::storage {

class Statement;
class StatementCache;

// Closes a handle: first the statements prepare_cached() keeps with it (idle ones are
// finalized; one still in use is finalized when its Statement is destroyed), then the handle.
void close_handle(sqlite3* db) noexcept;

// Whether a handle can be lent again: no open transaction, and no statement other than the idle
// ones prepare_cached() keeps with it.
bool is_idle_handle(sqlite3* db) noexcept;

// Where a borrowed connection goes when its borrower is done with it (connection_pool.h).
class ConnectionHome {
 public:
  virtual ~ConnectionHome() = default;
  // Takes over `db`: keeps it for a later borrower when `reusable` (no open transaction, no
  // statement left), else closes it.
  virtual void take_back(sqlite3* db, bool reusable) noexcept = 0;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), home_(std::move(other.home_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { release(); }

  // Opens (creating when missing) a read-write connection with extended result codes.
  // Error: "failed to open database at {path}", caused by the engine's message.
  static common::Result<Connection> open(const std::filesystem::path& path);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  // Closes the connection now, also a borrowed one (it is not kept).
  void close();
  // Ends this use of the connection (the destructor does it): a borrowed connection that is
  // clean, with no open transaction and no statement left (every Statement destroyed), goes
  // back to its home; any other is closed.
  void release();
  // Makes the connection a borrowed one that goes back to `home` when released.
  void set_home(std::shared_ptr<ConnectionHome> home) { home_ = std::move(home); }
  // A borrowed connection over an open handle that `home` kept (the pool lends them so).
  static Connection adopt(sqlite3* db, std::shared_ptr<ConnectionHome> home) {
    Connection connection(db);
    connection.home_ = std::move(home);
    return connection;
  }

  // Runs a batch of statements without parameters (schema scripts, pragmas).
  common::Status execute(const std::string& sql);
  common::Result<Statement> prepare(std::string_view sql);
  // The same statement, prepared once and kept with the connection (also while the pool keeps
  // it) for statements an operation runs again and again: preparing a large statement (the
  // alpha upsert, with its indexes and triggers) costs more than running it. The Statement is
  // reset, its bindings cleared, and kept again when it is destroyed; while it is in use, the
  // same text gets a statement of its own. Meant for fixed statement texts (each text kept
  // is one statement less for others; at most 32 are kept per connection).
  common::Result<Statement> prepare_cached(std::string_view sql);
  // A statement that meets another connection's lock retries for up to `milliseconds`, in
  // steps of at most 5 ms, before it fails with the engine's busy error.
  common::Status set_busy_timeout(int milliseconds);
  // In place of SQLite's automatic checkpoint: after a commit that leaves the write-ahead log
  // at `pages` pages or more, a checkpoint that waits briefly for readers still on the log, so
  // that the next write starts it over (sqlite.cpp says why).
  common::Status set_log_checkpoint(int pages);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Whether the file this connection has open no longer is the one its path names (deleted, or
  // replaced by another file); also true when the engine cannot tell. A connection kept across
  // operations asks this before it writes again.
  bool file_moved() const;
  // The engine's message for the last failure on this connection.
  std::string error_message() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::shared_ptr<ConnectionHome> home_;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        cache_(std::move(other.cache_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...).
  common::Status bind(int index, std::string_view text);
  common::Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  common::Status bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  common::Status bind(int index, std::nullptr_t);
  common::Status bind_int64(int index, std::int64_t value);
  // Values above the signed 64-bit range are refused before anything is bound.
  common::Status bind_uint64(int index, std::uint64_t value);
  common::Status bind_double(int index, double value);

  template <std::signed_integral T>
  common::Status bind(int index, T value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <std::unsigned_integral T>
  common::Status bind(int index, T value) {
    return bind_uint64(index, static_cast<std::uint64_t>(value));
  }
  template <std::floating_point T>
  common::Status bind(int index, T value) {
    return bind_double(index, static_cast<double>(value));
  }
  template <class T>
  common::Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  common::Status bind_all(const Args&... args) {
    int index = 1;
    common::Status status;
    auto bind_next = [&](const auto& value) {
      if (status) status = bind(index, value);
      ++index;
    };
    (bind_next(args), ...);
    return status;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  common::Result<bool> step();
  // Steps until the statement is done (for writes).
  common::Status run();
  // Steps until the statement is done and returns one text column of every row.
  common::Result<std::vector<std::string>> column_texts(int column);
  // Makes the statement ready to run again and clears its bindings.
  common::Status reset();

  int column_count() const;
  std::string column_name(int column) const;
  bool is_null(int column) const;

  // Strict reads: the stored type must match (a REAL read also takes an INTEGER); NULL is
  // an error except for the optional forms.
  common::Result<std::string> text(int column) const;
  // The same text without a copy: valid until the statement steps again, resets or goes.
  common::Result<std::string_view> text_view(int column) const;
  common::Result<std::optional<std::string>> optional_text(int column) const;
  common::Result<std::int64_t> int64(int column) const;
  common::Result<std::optional<std::int64_t>> optional_int64(int column) const;
  common::Result<double> real(int column) const;
  common::Result<std::optional<double>> optional_real(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  common::Error type_error(int column) const;
  common::Status check_bind(int rc) const;
  // Finalizes the statement, or gives a cached one back to its cache.
  void finish() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // set for a statement of prepare_cached()
};

// The first column of the first row `sql` gives with `args` bound: none when there is no row
// or the value is NULL. T is std::string, std::int64_t or double.
template <class T, class... Args>
common::Result<std::optional<T>> query_optional_value(Connection& db, std::string_view sql,
                                                      const Args&... args) {
  auto stmt = db.prepare(sql);
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(args...); !bound) return tl::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(std::move(row.error()));
  if (!*row) return std::optional<T>();
  if constexpr (std::is_same_v<T, std::string>) {
    return stmt->optional_text(0);
  } else if constexpr (std::is_same_v<T, double>) {
    return stmt->optional_real(0);
  } else {
    static_assert(std::is_same_v<T, std::int64_t>, "a text, integer or real column");
    return stmt->optional_int64(0);
  }
}

// Reads several columns of the current row and keeps the first failure, so a row is read in
// one go and checked once:
//   RowReader r(stmt); auto id = r.text(0); auto n = r.int64(1);
//   if (!r.ok()) return tl::unexpected(r.error());
class RowReader {
 public:
  explicit RowReader(const Statement& statement) : statement_(statement) {}

  std::string text(int column) { return take(statement_.text(column)); }
  std::optional<std::string> optional_text(int column) {
    return take(statement_.optional_text(column));
  }
  std::int64_t int64(int column) { return take(statement_.int64(column)); }
  std::optional<std::int64_t> optional_int64(int column) {
    return take(statement_.optional_int64(column));
  }
  double real(int column) { return take(statement_.real(column)); }
  std::optional<double> optional_real(int column) { return take(statement_.optional_real(column)); }

  bool ok() const { return !failed_; }
  const common::Error& error() const { return error_; }
  common::Status status() const {
    if (failed_) return tl::unexpected(error_);
    return {};
  }

 private:
  template <class T>
  T take(common::Result<T> value) {
    if (value) return std::move(*value);
    if (!failed_) {
      failed_ = true;
      error_ = std::move(value.error());
    }
    return T{};
  }
  const Statement& statement_;
  bool failed_ = false;
  common::Error error_;
};

// Steps `stmt` to its end and hands each row to `each` (common::Status(const Statement&));
// stops at the first failure of a step or of `each` and returns it.
//   for_each_row(*stmt, [&](const Statement& row) -> common::Status {
//     RowReader r(row); ids.push_back(r.text(0)); return r.status(); });
template <class F>
common::Status for_each_row(Statement& stmt, F&& each) {
  for (;;) {
    auto row = stmt.step();
    if (!row) return tl::unexpected(std::move(row.error()));
    if (!*row) return {};
    if (auto st = each(static_cast<const Statement&>(stmt)); !st) return st;
  }
}

enum class TransactionKind { kDeferred, kImmediate };

// A transaction that rolls back when it goes out of scope without commit().
class Transaction {
 public:
  static common::Result<Transaction> begin(Connection& connection,
                                           TransactionKind kind = TransactionKind::kDeferred);
  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  common::Status commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;
};

}  // namespace signalyard::storage
