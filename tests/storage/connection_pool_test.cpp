#include "storage/connection_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/database.h"
#include "support/database.h"

namespace signalyard::storage {
namespace {
namespace fs = std::filesystem;
using testing::column_texts;
using testing::exec;
using testing::kTestDbKey;
using testing::must;
using testing::query_int;
using testing::TempDir;

class ConnectionPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    empty_connection_pool();
    auto db = must(borrow_connection(path, kTestDbKey));
    exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('one')");
  }
  void TearDown() override { empty_connection_pool(); }

  Connection borrow() { return must(borrow_connection(path, kTestDbKey)); }

  TempDir dir;
  const fs::path path = dir / "p-encrypted.db";
};

TEST_F(ConnectionPoolTest, CleanConnectionIsLentAgainWithItsSettingsAndTheLogKept) {
  sqlite3* first = nullptr;
  {
    auto db = borrow();
    first = db.handle();
    exec(db, "INSERT INTO t VALUES ('two')");
  }
  // The log stays: no checkpoint-and-delete when the operation ends.
  EXPECT_TRUE(fs::exists(dir / "p-encrypted.db-wal"));
  const auto before = connection_pool_stats();
  auto again = borrow();
  EXPECT_EQ(again.handle(), first);
  EXPECT_EQ(connection_pool_stats().reused, before.reused + 1);
  EXPECT_EQ(connection_pool_stats().opened, before.opened);
  EXPECT_EQ(query_int(again, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(again, "PRAGMA synchronous"), 2);  // FULL: the log synced at every commit
  EXPECT_EQ(column_texts(again, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(query_int(again, "SELECT COUNT(*) FROM t"), 2);

  // Committed rows are in the files, for a connection of another process as well.
  auto other = must(Connection::open(path));
  exec(other, std::string("PRAGMA key = '") + kTestDbKey + "'");
  EXPECT_EQ(query_int(other, "SELECT COUNT(*) FROM t"), 2);
}

TEST_F(ConnectionPoolTest, ConnectionGivenBackUncleanIsClosedNotKept) {
  struct Case {
    const char* name;
    void (*use)(Connection& db, Statement& left);
  };
  const Case cases[] = {
      {"open transaction",
       [](Connection& db, Statement&) { exec(db, "BEGIN; INSERT INTO t VALUES ('lost')"); }},
      {"statement left",
       [](Connection& db, Statement& left) {
         left = must(db.prepare("SELECT v FROM t"));
         must(left.step());
       }},
      {"kept statement still in use",
       [](Connection& db, Statement& left) {
         left = must(db.prepare_cached("SELECT v FROM t"));
         must(left.step());
       }},
      {"page cache grown past the default",
       [](Connection& db, Statement&) {
         exec(db,
              "PRAGMA cache_size = -65536; BEGIN; CREATE TABLE big (b BLOB);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
              "INSERT INTO big SELECT randomblob(4000) FROM n; COMMIT");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Statement left;
    {
      auto db = borrow();
      c.use(db, left);
    }
    left = Statement();
    EXPECT_EQ(connection_pool_stats().kept, 0u);
    // Whatever the connection left open was rolled back with it: a write goes through at once.
    auto db = borrow();
    exec(db, "BEGIN IMMEDIATE; ROLLBACK");
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM t WHERE v = 'lost'"), 0);
  }
}

int statement_count(const Connection& db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(db.handle(), s)) {
    ++n;
  }
  return n;
}

TEST_F(ConnectionPoolTest, CachedStatementsStayWithTheKeptConnectionResetAndUnbound) {
  const char* sql = "SELECT v FROM t WHERE v = ?1 OR ?1 IS NULL";
  sqlite3* first = nullptr;
  {
    auto db = borrow();
    first = db.handle();
    auto stmt = must(db.prepare_cached(sql));
    must(stmt.bind_all("one"));
    EXPECT_TRUE(must(stmt.step()));
    // The same text while the first is in use: a statement of its own.
    auto second = must(db.prepare_cached(sql));
    EXPECT_EQ(statement_count(db), 2);
  }
  EXPECT_EQ(connection_pool_stats().kept, 1u);  // idle kept statements leave it clean

  auto db = borrow();
  ASSERT_EQ(db.handle(), first);
  EXPECT_EQ(statement_count(db), 2);
  {
    // Kept reset with its bindings cleared: ?1 is NULL again, so every row matches.
    auto stmt = must(db.prepare_cached(sql));
    EXPECT_EQ(must(stmt.column_texts(0)), std::vector<std::string>{"one"});
    exec(db, "INSERT INTO t VALUES ('two')");  // not blocked by a kept statement
  }
  EXPECT_EQ(statement_count(db), 2);
  // The kept statements go with the connection when it is closed (the leak check watches).
  db.close();
  empty_connection_pool();
  EXPECT_EQ(connection_pool_stats().kept, 0u);
}

TEST_F(ConnectionPoolTest, HooksOfABorrowerAreClearedWhenItGivesTheConnectionBack) {
  int commits = 0;
  {
    auto db = borrow();
    sqlite3_commit_hook(
        db.handle(),
        [](void* n) {
          ++*static_cast<int*>(n);
          return 0;
        },
        &commits);
    exec(db, "INSERT INTO t VALUES ('hooked')");
  }
  auto db = borrow();
  exec(db, "INSERT INTO t VALUES ('not hooked')");
  EXPECT_EQ(commits, 1);
}

TEST_F(ConnectionPoolTest, DeletedOrReplacedFileIsNeverServedFromAKeptConnection) {
  { auto db = borrow(); }  // kept
  auto stale = borrow();   // still in use when the file is replaced

  // Replaced by another database of the same key, its log still at hand.
  const auto other = dir / "other-encrypted.db";
  {
    auto db = must(open_keyed_connection(other, kTestDbKey));
    exec(db, "CREATE TABLE u (w TEXT); INSERT INTO u VALUES ('replacement')");
  }
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(path.string() + suffix);
  fs::rename(other, path);
  {
    auto db = borrow();
    EXPECT_EQ(column_texts(db, "SELECT w FROM u"), std::vector<std::string>{"replacement"});
    exec(db, "PRAGMA journal_mode = WAL; INSERT INTO u VALUES ('in the new log')");
  }
  // The last close of the stale file leaves the log of the new one alone.
  stale.release();
  ASSERT_TRUE(fs::exists(path.string() + "-wal"));
  {
    auto reader = must(Connection::open(path));
    exec(reader, std::string("PRAGMA key = '") + kTestDbKey + "'");
    EXPECT_EQ(query_int(reader, "SELECT COUNT(*) FROM u"), 2);
  }

  // Deleted: a new, empty database takes its place.
  empty_connection_pool();
  { auto db = borrow(); }
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  auto db = borrow();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master"), 0);
}

TEST_F(ConnectionPoolTest, AnotherKeyIsNeverServedAConnectionKeyedWithThisOne) {
  { auto db = borrow(); }
  auto wrong = borrow_connection(path, std::string(64, 'a'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "failed to validate encrypted database at " + path.string());
}

TEST_F(ConnectionPoolTest, EmptyingClosesKeptConnectionsAndThoseGivenBackLater) {
  auto borrowed = borrow();
  { auto kept = borrow(); }
  ASSERT_EQ(connection_pool_stats().kept, 1u);
  empty_connection_pool();
  EXPECT_EQ(connection_pool_stats().kept, 0u);
  borrowed.release();
  EXPECT_EQ(connection_pool_stats().kept, 0u);
  // The last close checkpointed the log into the file and removed it.
  EXPECT_FALSE(fs::exists(dir / "p-encrypted.db-wal"));
  auto db = borrow();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM t"), 1);
}

TEST_F(ConnectionPoolTest, AKeptConnectionStillWaitsForAnotherWriter) {
  {
    auto a = borrow();
    auto b = borrow();
  }
  const auto before = connection_pool_stats();
  auto holder = borrow();
  auto waiter = borrow();
  ASSERT_EQ(connection_pool_stats().reused, before.reused + 2);
  exec(holder, "BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    exec(holder, "INSERT INTO t VALUES ('first'); COMMIT");
  });
  must(waiter.execute("INSERT INTO t VALUES ('second')"));
  release.join();
  EXPECT_EQ(query_int(waiter, "SELECT COUNT(*) FROM t"), 3);
}

// The checkpoint after a commit that leaves the log past its limit waits only briefly for a
// reader on an older snapshot: the commits succeed, and the log is started over by the first
// write after the last reader has left it.
TEST_F(ConnectionPoolTest, ALogPastItsLimitIsStartedOverOnceItsReadersAreGone) {
  auto writer = borrow();
  auto reader = borrow();
  must(writer.set_log_checkpoint(4));
  const auto log_pages = [&] {
    auto stmt = must(writer.prepare("PRAGMA wal_checkpoint(PASSIVE)"));
    EXPECT_TRUE(must(stmt.step()));
    return must(stmt.int64(1));
  };
  exec(reader, "BEGIN; SELECT COUNT(*) FROM t");
  for (int i = 0; i < 12; ++i) must(writer.execute("INSERT INTO t VALUES (randomblob(3000))"));
  EXPECT_GT(log_pages(), 12);  // held by the reader's snapshot
  EXPECT_EQ(query_int(reader, "SELECT COUNT(*) FROM t"), 1);
  exec(reader, "COMMIT");

  must(writer.execute("INSERT INTO t VALUES ('checkpointed after')"));
  must(writer.execute("INSERT INTO t VALUES ('starts the log over')"));
  EXPECT_LE(log_pages(), 4);
  EXPECT_EQ(query_int(reader, "SELECT COUNT(*) FROM t"), 15);
}

// A check-then-write under BEGIN IMMEDIATE (a count against a limit, then the write) on a kept
// connection sees every commit made while it was kept, also when its last borrower stopped
// reading in the middle of a result.
TEST_F(ConnectionPoolTest, AKeptConnectionReadsTheCommitsMadeWhileItWasKept) {
  auto writer = borrow();
  sqlite3* kept = nullptr;
  {
    auto reader = borrow();
    kept = reader.handle();
    exec(reader, "INSERT INTO t VALUES ('two')");
    auto stmt = must(reader.prepare("SELECT v FROM t"));
    ASSERT_TRUE(must(stmt.step()));  // one row read of two, the statement then destroyed
  }
  exec(writer, "INSERT INTO t VALUES ('three')");
  auto again = borrow();
  ASSERT_EQ(again.handle(), kept);
  exec(again, "BEGIN IMMEDIATE");
  EXPECT_EQ(query_int(again, "SELECT COUNT(*) FROM t"), 3);
  exec(again, "COMMIT");
}

TEST_F(ConnectionPoolTest, ConcurrentOperationsEachHaveAConnectionOfTheirOwn) {
  std::mutex mutex;
  std::set<sqlite3*> in_use;
  bool shared = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto db = borrow();
        {
          std::lock_guard lock(mutex);
          shared = shared || !in_use.insert(db.handle()).second;
        }
        auto insert = must(db.prepare("INSERT INTO t VALUES (?1)"));
        must(insert.bind_all(std::to_string(t * 100 + i)));
        must(insert.run());
        std::lock_guard lock(mutex);
        in_use.erase(db.handle());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(shared);
  auto db = borrow();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM t"), 1 + 6 * 40);
  EXPECT_LE(connection_pool_stats().kept, kKeptConnectionsPerFile);
}

}  // namespace
}  // namespace signalyard::storage
