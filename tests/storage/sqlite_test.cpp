#include "storage/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <stop_token>
#include <thread>

#include "storage/busy_retry.h"
#include "support/database.h"

namespace signalyard::storage {
namespace {
using testing::exec;
using testing::must;
using testing::query_int;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = must(Connection::open(":memory:"));
    exec(db_, "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT)");
  }
  Connection db_;
};

TEST_F(SqliteTest, UnsignedValuesAboveTheSignedRangeAreRefusedBeforeBinding) {
  auto insert = must(db_.prepare("INSERT INTO t (id, n) VALUES (1, ?1)"));
  const auto too_big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  auto st = insert.bind_all(too_big);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("9223372036854775808"), std::string::npos);

  must(insert.reset());
  must(insert.bind_all(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  must(insert.run());
  EXPECT_EQ(query_int(db_, "SELECT n FROM t"), std::numeric_limits<std::int64_t>::max());
}

TEST_F(SqliteTest, ColumnReadsAreStrictAboutStoredTypes) {
  exec(db_, "INSERT INTO t VALUES (1, NULL, 2, 'x')");
  auto row = must(db_.prepare("SELECT n, r, s, id FROM t"));
  ASSERT_TRUE(must(row.step()));

  auto null_int = row.int64(0);
  ASSERT_FALSE(null_int);
  EXPECT_EQ(null_int.error().message(), "invalid column type Null at index: 0, name: n");
  EXPECT_EQ(must(row.optional_int64(0)), std::nullopt);
  EXPECT_FALSE(row.int64(1));                // REAL is not an integer
  EXPECT_DOUBLE_EQ(must(row.real(3)), 1.0);  // an INTEGER reads as a real
  EXPECT_FALSE(row.text(3));                 // no number as text
  EXPECT_EQ(must(row.text(2)), "x");
}

TEST_F(SqliteTest, RowReaderKeepsTheFirstFailure) {
  exec(db_, "INSERT INTO t VALUES (1, NULL, NULL, 'x')");
  auto row = must(db_.prepare("SELECT s, n, r FROM t"));
  ASSERT_TRUE(must(row.step()));
  RowReader r(row);
  EXPECT_EQ(r.text(0), "x");
  r.int64(1);
  r.real(2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid column type Null at index: 1, name: n");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = must(Transaction::begin(db_));
    exec(db_, "INSERT INTO t (id) VALUES (1)");
  }
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = must(Transaction::begin(db_, TransactionKind::kImmediate));
    exec(db_, "INSERT INTO t (id) VALUES (2)");
    must(tx.commit());
  }
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM t"), 1);
}

TEST_F(SqliteTest, BoundTextIsNeverReadAsSql) {
  auto insert = must(db_.prepare("INSERT INTO t (id, s) VALUES (?1, ?2)"));
  const std::string hostile = "x'); DROP TABLE t; --";
  must(insert.bind_all(7, hostile));
  must(insert.run());
  EXPECT_EQ(testing::column_texts(db_, "SELECT s FROM t"), std::vector<std::string>{hostile});
}

// Two connections to one file in WAL mode: `holder` takes the write lock, `waiter` meets it.
class SqliteBusyTest : public ::testing::Test {
 protected:
  SqliteBusyTest() {
    holder = must(Connection::open(dir / "busy.db"));
    exec(holder, "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY)");
    waiter = must(Connection::open(dir / "busy.db"));
  }
  testing::TempDir dir;
  Connection holder;
  Connection waiter;
};

// A writer meeting another connection's write lock waits for it within the busy time-out,
// and fails with the engine's busy error once the time-out has passed.
TEST_F(SqliteBusyTest, AWriterWaitsForTheLockUpToTheTimeOut) {
  must(waiter.set_busy_timeout(5000));
  exec(holder, "BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    exec(holder, "INSERT INTO t (id) VALUES (1); COMMIT");
  });
  must(waiter.execute("INSERT INTO t (id) VALUES (2)"));
  release.join();
  EXPECT_EQ(query_int(waiter, "SELECT COUNT(*) FROM t"), 2);

  must(waiter.set_busy_timeout(200));
  exec(holder, "BEGIN IMMEDIATE");
  const auto started = std::chrono::steady_clock::now();
  auto refused = waiter.execute("INSERT INTO t (id) VALUES (3)");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  exec(holder, "ROLLBACK");
  // The next wait starts its time-out afresh.
  must(waiter.execute("INSERT INTO t (id) VALUES (3)"));
}

// Every way a statement meets a lock held past the time-out is of kind kBusy, from each place
// the engine's error is born (a batch, a step, a transaction's begin and commit), and keeps the
// kind under context; a read transaction that may no longer write (BUSY_SNAPSHOT) too. Other
// engine errors stay kOther.
TEST_F(SqliteBusyTest, EveryLockFailureIsOfKindBusyUnderContext) {
  must(waiter.set_busy_timeout(50));

  exec(holder, "BEGIN IMMEDIATE");
  struct Case {
    const char* what;
    std::function<common::Status()> run;
  };
  const Case cases[] = {
      {"batch", [&] { return waiter.execute("INSERT INTO t (id) VALUES (1)"); }},
      {"step",
       [&]() -> common::Status {
         auto stmt = waiter.prepare("INSERT INTO t (id) VALUES (2)");
         if (!stmt) return tl::unexpected(stmt.error());
         return stmt->run();
       }},
      {"immediate begin",
       [&]() -> common::Status {
         auto tx = Transaction::begin(waiter, TransactionKind::kImmediate);
         if (!tx) return tl::unexpected(tx.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto failed = c.run().map_error(common::ctx("failed to write"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(common::ErrorKind::kBusy));
    EXPECT_EQ(failed.error().chain().back(), "database is locked");
  }
  exec(holder, "ROLLBACK");

  {  // a snapshot older than another connection's commit may not write
    auto tx = must(Transaction::begin(waiter));
    EXPECT_EQ(query_int(waiter, "SELECT COUNT(*) FROM t"), 0);
    exec(holder, "INSERT INTO t (id) VALUES (5)");
    auto stale = waiter.execute("INSERT INTO t (id) VALUES (6)");
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().is(common::ErrorKind::kBusy)) << stale.error().full_text();
  }
  auto other = waiter.execute("INSERT INTO t (id) VALUES (5)");  // a constraint, not a lock
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(common::ErrorKind::kOther));
}

// The retry policy runs the unit again while it fails busy: until it goes through, until stop
// is requested, or until the policy's time is up; any other failure ends it at once.
TEST(BusyRetryTest, TriesAgainOnlyWhileBusyAndAllowed) {
  const auto busy = [] { return common::Status(common::fail(common::ErrorKind::kBusy, "locked")); };
  {  // goes through on the third try
    int tries = 0;
    auto done = BusyRetry{.pause = std::chrono::milliseconds(1)}.run(
        [&]() -> common::Status { return ++tries < 3 ? busy() : common::Status(); });
    EXPECT_TRUE(done);
    EXPECT_EQ(tries, 3);
  }
  {  // another failure is not tried again
    int tries = 0;
    auto failed = BusyRetry{.pause = std::chrono::milliseconds(1)}.run([&]() -> common::Status {
      ++tries;
      return common::fail("constraint failed");
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(tries, 1);
  }
  {  // a stop request ends the tries with the busy error
    std::stop_source stop;
    int tries = 0;
    auto stopped = BusyRetry{.stop = stop.get_token(), .pause = std::chrono::milliseconds(1)}.run(
        [&]() -> common::Status {
          if (++tries == 4) stop.request_stop();
          return busy();
        });
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is(common::ErrorKind::kBusy));
    EXPECT_EQ(tries, 4);
  }
  {  // a bounded policy gives up
    int tries = 0;
    auto gave_up = BusyRetry{.pause = std::chrono::milliseconds(5),
                             .give_up_after = std::chrono::milliseconds(30)}
                       .run([&]() -> common::Result<int> {
                         ++tries;
                         return common::fail(common::ErrorKind::kBusy, "locked");
                       });
    ASSERT_FALSE(gave_up);
    EXPECT_GE(tries, 2);
    EXPECT_LE(tries, 8);
  }
}

TEST(SqliteOpenTest, PathWithNulCharacterIsRefused) {
  auto db = Connection::open(std::string("/tmp/a\0b.db", 11));
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("failed to open database at /tmp/a"));
}

}  // namespace
}  // namespace signalyard::storage
