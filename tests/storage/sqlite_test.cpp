#include "storage/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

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

// A writer meeting another connection's write lock waits for it within the busy time-out,
// and fails with the engine's busy error once the time-out has passed.
TEST(SqliteBusyTest, AWriterWaitsForTheLockUpToTheTimeOut) {
  testing::TempDir dir;
  const auto path = dir / "busy.db";
  auto holder = must(Connection::open(path));
  exec(holder, "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY)");
  auto waiter = must(Connection::open(path));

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

TEST(SqliteOpenTest, PathWithNulCharacterIsRefused) {
  auto db = Connection::open(std::string("/tmp/a\0b.db", 11));
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("failed to open database at /tmp/a"));
}

}  // namespace
}  // namespace signalyard::storage
