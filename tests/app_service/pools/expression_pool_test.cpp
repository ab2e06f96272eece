/*
 * Runs the stored expression pools against a workspace database in a temporary directory, then
 * checks the progress event. Pools are written through the pool functions, keyed by a scope text,
 * and mostly read back with raw SQL, so that ids and times are compared as stored. Several tests
 * also alter rows by hand between two writes to show that a rewrite doesn't depend on what was
 * there before. Pruning is checked by its effect on the rows and by the query plan of a matching
 * statement.
 */
#include "app_service/pools/expression_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/expression_hash.h"
#include "common/json/writer.h"
#include "support/database.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace signalyard::app_service {
namespace {

using testing::must;

// A clock that stands still at the given number of milliseconds, so the stored created_at text can
// be compared exactly. Writes that pass no clock are only compared with an earlier reading of the
// same rows.
class FixedClock final : public common::Clock {
 public:
  explicit FixedClock(std::int64_t ms) : ms_(ms) {}
  std::chrono::system_clock::time_point now_utc() const override {
    // The count starts at the Unix epoch: FixedClock(1000) is stored as 1970-01-01T00:00:01Z.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_));
  }
  // The steady time stays at its epoch, so any duration measured with this clock is zero.
  std::chrono::steady_clock::time_point now_monotonic() const override { return {}; }

 private:
  std::int64_t ms_;
};

// Derives the expression and its hash from the number alone: numbered({2}) gives "rank(x2)", its
// hash, number 2 and decay 5. Repeating a number therefore repeats the whole row, which is how a
// test provokes a duplicate.
std::vector<ExpressionPoolRow> numbered(std::initializer_list<std::uint64_t> numbers,
                                        std::int32_t decay = 5) {
  std::vector<ExpressionPoolRow> rows;
  for (auto n : numbers) {
    std::string expression = "rank(x" + std::to_string(n) + ")";
    rows.push_back({expression, common::compute_expression_hash(expression), n, decay});
  }
  return rows;
}

struct PoolStore : ::testing::Test {
  testing::TempDir dir;
  // Must stay below dir: members are initialized in declaration order, and this initializer reads
  // dir.path().
  storage::StoragePaths paths = testing::workspace_paths(dir.path());
  // Each call opens another connection. The pool functions receive only paths, so they never share
  // this one.
  storage::Connection db() { return must(storage::open_workspace_database(paths)); }
  // Compares one text per row, which is why the queries join their columns with ||. A NULL in any
  // joined column would make the whole text NULL.
  std::vector<std::string> rows_of(const std::string& sql) {
    auto connection = db();
    return testing::column_texts(connection, sql);
  }
};

TEST_F(PoolStore, ReplaceWritesTheWholePoolWithOneTime) {
  // A scope that was never written is no error: the count is zero and the loaded list is empty.
  EXPECT_FALSE(must(count_pool_expressions(paths, "analyst4")));
  EXPECT_TRUE(must(load_expression_pool(paths, "analyst4")).empty());

  must(replace_expression_pool(paths, "analyst4", "step1_default", "analyst4", numbered({1, 2, 3}),
                               FixedClock(1'700'000'000'000)));
  // Fewer rows, another decay and a later time than the first write, so anything left over from it
  // would show: a third row, a decay of 5 or a time without the half second.
  must(replace_expression_pool(paths, "analyst4", "step1_default", "analyst4", numbered({1, 2}, 7),
                               FixedClock(1'700'000'000'500)));

  EXPECT_TRUE(must(count_pool_expressions(paths, "analyst4")));
  EXPECT_EQ(must(load_expression_pool(paths, "analyst4")), numbered({1, 2}, 7));
  // The 500 ms appear as ".5" with no padding zeros, and both rows carry the same time.
  EXPECT_EQ(
      rows_of("SELECT expression_id || '|' || created_at || '|' || strategy_id || '|' || "
              "dataset_id FROM expressions ORDER BY sequence_no"),
      (std::vector<std::string>{"analyst4:000001|2023-11-14T22:13:20.5Z|step1_default|analyst4",
                                "analyst4:000002|2023-11-14T22:13:20.5Z|step1_default|analyst4"}));
}

TEST_F(PoolStore, AFailingInsertLeavesTheOldPoolIdentical) {
  must(replace_expression_pool(paths, "S", "st", "ds", numbered({1, 2, 3})));
  const auto before = rows_of("SELECT expression_id || expression || created_at FROM expressions");
  // The second 2 repeats both the number and the id S:000002 after good rows have come before it.
  // The old pool can only survive if the removal of its rows and the new inserts are undone
  // together.
  auto repeated = numbered({1, 2, 2, 3});
  auto status = replace_expression_pool(paths, "S", "st", "ds", repeated);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("UNIQUE"), std::string::npos) << status.error().message();
  EXPECT_EQ(rows_of("SELECT expression_id || expression || created_at FROM expressions"), before);
}

TEST_F(PoolStore, ARewriteLeavesExactlyTheNewRowsAndNoOtherScopeChanges) {
  must(replace_expression_pool(paths, "S", "st", "ds", numbered({1, 2, 3, 4})));
  // This scope has the same text as the id of the first row in S, and its own row gets the id
  // S:000001:000001. Removing rows by the id prefix "S:" would hit it too.
  must(replace_expression_pool(paths, "S:000001", "st", "ds", numbered({1})));
  must(replace_expression_pool(paths, "T", "st", "ds", numbered({1, 2})));
  const auto others = [&] {
    return rows_of(
        "SELECT expression_id || expression || created_at FROM expressions WHERE scope_hash <> "
        "'S' ORDER BY expression_id");
  };
  const auto before = others();
  const auto s_rows = [&] {
    return rows_of(
        "SELECT expression_id || '|' || expression || '|' || decay || '|' || created_at FROM "
        "expressions WHERE scope_hash = 'S' ORDER BY sequence_no");
  };
  // Shrinks the pool from four rows to two and changes decay and time, so surplus rows must go and
  // kept numbers must be updated.
  must(replace_expression_pool(paths, "S", "st", "ds", numbered({1, 2}, 9), FixedClock(0)));
  EXPECT_EQ(s_rows(), (std::vector<std::string>{"S:000001|rank(x1)|9|1970-01-01T00:00:00Z",
                                                "S:000002|rank(x2)|9|1970-01-01T00:00:00Z"}));
  EXPECT_EQ(others(), before);

  // A stored row whose id and number disagree goes as well.
  {
    auto connection = db();
    // The id has no number form, and number 2 already belongs to S:000002. Neither the id nor the
    // number singles this row out as surplus; its scope does.
    testing::exec(connection,
                  "INSERT INTO expressions VALUES ('S:odd', 'S', 'st', 'ds', 'rank(odd)', 'h', 2, "
                  "5, 'then')");
  }
  must(replace_expression_pool(paths, "S", "st", "ds", numbered({1, 2}, 3), FixedClock(1000)));
  EXPECT_EQ(s_rows(), (std::vector<std::string>{"S:000001|rank(x1)|3|1970-01-01T00:00:01Z",
                                                "S:000002|rank(x2)|3|1970-01-01T00:00:01Z"}));
  // An empty list is a valid pool and clears the scope.
  must(replace_expression_pool(paths, "S", "st", "ds", {}));
  EXPECT_TRUE(s_rows().empty());
  EXPECT_EQ(others(), before);
}

TEST_F(PoolStore, ARewriteRetimesIdenticalRowsAndRestoresARowDifferingInAnyColumn) {
  // Includes typeof(decay) because SQLite stores a type with each value, so a change of type shows
  // up as well as a change of number.
  const auto stored = [&] {
    return rows_of(
        "SELECT expression_id || '|' || scope_hash || '|' || strategy_id || '|' || dataset_id || "
        "'|' || expression || '|' || expression_hash || '|' || sequence_no || '|' || decay || '|' "
        "|| typeof(decay) || '|' || created_at FROM expressions ORDER BY sequence_no");
  };
  must(replace_expression_pool(paths, "S", "st", "ds", numbered({1, 2}), FixedClock(0)));
  must(replace_expression_pool(paths, "S", "st", "ds", numbered({1, 2}), FixedClock(1000)));
  const auto expected = stored();
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0], "S:000001|S|st|ds|rank(x1)|" +
                             common::compute_expression_hash("rank(x1)") +
                             "|1|5|integer|1970-01-01T00:00:01Z");

  // A stored row altered in one column (a byte's case, a number, its type, its number or scope
  // apart from its id), then the same pool written again: the row holds the pool's values once
  // more.
  const char* alterations[] = {"strategy_id = 'sT'",
                               "dataset_id = 'DS'",
                               "expression = 'rank(X1)'",
                               "expression_hash = upper(expression_hash)",
                               "decay = 6",
                               "decay = 5.5",
                               "created_at = 'then'",
                               "sequence_no = 9",
                               "scope_hash = 'S2'"};
  // With the number or scope altered, the row keeps the id S:000001. Under scope S2 it is no
  // longer found by scope S, yet its id would still collide with the row being written, so the
  // rewrite has to deal with both.
  for (const char* alteration : alterations) {
    {
      auto connection = db();
      testing::exec(connection,
                    std::string("UPDATE expressions SET ") + alteration + " WHERE sequence_no = 1");
    }
    // Guards the check below: an alteration without effect would let it pass without testing
    // anything.
    ASSERT_NE(stored(), expected) << alteration;
    must(replace_expression_pool(paths, "S", "st", "ds", numbered({1, 2}), FixedClock(1000)));
    EXPECT_EQ(stored(), expected) << alteration;
  }
}

TEST_F(PoolStore, IdsLoadOrderAndStoredOddities) {
  // Numbers are padded with zeros to six digits, and longer ones are kept whole rather than cut.
  EXPECT_EQ(pool_expression_id("analyst4", 1), "analyst4:000001");
  EXPECT_EQ(pool_expression_id("analyst4", 1234567), "analyst4:1234567");

  must(replace_expression_pool(paths, "S", "st", "ds", numbered({30, 2, 10})));
  auto loaded = must(load_expression_pool(paths, "S"));
  ASSERT_EQ(loaded.size(), 3u);
  // Written as 30, 2, 10 and loaded by ascending number.
  EXPECT_EQ(loaded[0].sequence_no, 2u);
  EXPECT_EQ(loaded[2].sequence_no, 30u);

  auto connection = db();
  testing::exec(connection, "UPDATE expressions SET sequence_no = -4 WHERE sequence_no = 2");
  // A negative number sorts first and loads as 0 instead of wrapping to a huge unsigned value.
  EXPECT_EQ(must(load_expression_pool(paths, "S"))[0].sequence_no, 0u);
  // One more than the largest 32-bit signed value. A decay that doesn't fit, or isn't whole, fails
  // the entire load instead of being clamped or rounded.
  testing::exec(connection, "UPDATE expressions SET decay = 2147483648 WHERE sequence_no = 10");
  EXPECT_FALSE(load_expression_pool(paths, "S"));
  testing::exec(connection, "UPDATE expressions SET decay = 5.5 WHERE sequence_no = 10");
  EXPECT_FALSE(load_expression_pool(paths, "S"));
}

TEST_F(PoolStore, PruneDeletesOnlyByteExactSeedPrefixes) {
  struct Row {
    const char* scope;
    const char* strategy;
    const char* dataset;
    bool deleted;
  };
  // The flag gives the expected state after both prune calls below, not after the first alone.
  const Row rows[] = {
      {"S", "st", "ds", true},
      {"S:seed1", "st", "ds", true},
      {"S:seedabc", "st", "ds", true},
      {"S:other", "st", "ds", false},
      {"S:seedcurrent", "st", "ds", false},  // the pool just written
      {"s:seed1", "st", "ds", false},        // case counts
      {"S:seed1x", "other", "ds", false},    // another strategy
      {"S:seed1y", "st", "other", false},    // another data set
      {"a_b:seed1", "st", "ds", true},
      {"aXb:seed1", "st", "ds", false},  // "_" is no wildcard
      {"a%b:seed1", "st", "ds", false},
  };
  for (const auto& row : rows) {
    must(replace_expression_pool(paths, row.scope, row.strategy, row.dataset, numbered({1})));
  }
  // Each pool here holds a single row, so the 3 stands for S, S:seed1 and S:seedabc. The last
  // argument names the scope to spare.
  EXPECT_EQ(must(prune_stale_expression_pools(paths, "st", "ds", "S", "S:seedcurrent")), 3u);
  EXPECT_EQ(must(prune_stale_expression_pools(paths, "st", "ds", "a_b", "a_b:seednew")), 1u);
  std::vector<std::string> kept;
  for (const auto& row : rows) {
    if (!row.deleted) kept.push_back(row.scope);
  }
  // Sorts by bytes, as SQLite's default collation does, so upper case comes before lower case in
  // both lists.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(rows_of("SELECT scope_hash FROM expressions ORDER BY scope_hash"), kept);
}

TEST_F(PoolStore, PruneUsesTheScopeIndex) {
  auto connection = db();
  // The range from 'b:seed' up to but excluding 'b:seee' covers exactly the texts that start with
  // 'b:seed', since 'e' follows 'd'. A range, unlike a function call on the column, can use an
  // index. EXPLAIN only plans, so nothing is deleted.
  auto plan = must(connection.prepare(
      "EXPLAIN QUERY PLAN DELETE FROM expressions WHERE dataset_id = 'd' AND strategy_id = 's' "
      "AND scope_hash <> 'c' AND (scope_hash = 'b' OR (scope_hash >= 'b' || ':seed' AND "
      "scope_hash < 'b' || ':seee'))"));
  // Column 3 of a query plan row holds its readable detail, where the index name appears.
  std::string all;
  while (must(plan.step())) all += must(plan.text(3)) + "\n";
  EXPECT_NE(all.find("idx_expressions_scope"), std::string::npos) << all;
}

TEST_F(PoolStore, WithoutAWorkspaceEveryOperationFailsWithTheWorkspaceText) {
  auto empty = storage::make_storage_paths(dir.path(), testing::kTestDbKey);
  const std::string text = storage::kNoActiveWorkspaceMessage;
  EXPECT_EQ(count_pool_expressions(empty, "S").error().message(), text);
  EXPECT_EQ(load_expression_pool(empty, "S").error().message(), text);
  // Even an empty pool, with nothing to insert, fails when there is no workspace.
  EXPECT_EQ(replace_expression_pool(empty, "S", "s", "d", {}).error().message(), text);
  EXPECT_EQ(prune_stale_expression_pools(empty, "s", "d", "S", "S:x").error().message(), text);
}

TEST(PoolProgress, PayloadKeepsEveryKeyInOrder) {
  testing::RecordingEventSink sink;
  PoolProgressPayload phase_only;
  phase_only.phase = "x";
  emit_pool_progress(PoolProgressReporter{&sink, "step2:prepare-progress"}, phase_only);
  // Without a reporter the call does nothing, hence the single event expected below.
  emit_pool_progress(std::nullopt, phase_only);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "step2:prepare-progress");
  // Unset fields are written as null instead of being left out. The comparison is on text, so key
  // order counts too.
  EXPECT_EQ(common::json::dump(events[0].payload),
            R"({"phase":"x","detail":null,"current":null,"total":null,"totalSeedCount":null,)"
            R"("totalExpressionCount":null,"selectedExpressionCount":null,)"
            R"("reusedExpressionPool":null})");
}

}  // namespace
}  // namespace signalyard::app_service
