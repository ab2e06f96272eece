/*
 * Checks how a check mode is read from text, how an alpha's Sharpe is looked up and how a batch of
 * check results is stored. The database tests work on a workspace in a temporary directory: rows
 * are put in by plain SQL, the functions under test get only the storage paths, and the outcome is
 * read back through a new connection. Reading back this way shows what was committed, so a batch
 * that fails half way must leave no trace.
 */
#include "app_service/check/qualified_check.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/database.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace signalyard::app_service::alphas {
namespace {

using testing::must;

// An absent mode means fast. Given text is matched without regard to letter case but is not
// trimmed, so the space in " fast" stays and the error has two spaces after the colon.
TEST(QualifiedCheckMode, ParsesFastAndFullAndRepeatsABadTextUnchanged) {
  EXPECT_EQ(parse_qualified_alpha_check_mode(std::nullopt), QualifiedAlphaCheckMode::kFast);
  EXPECT_EQ(parse_qualified_alpha_check_mode("fast"), QualifiedAlphaCheckMode::kFast);
  EXPECT_EQ(parse_qualified_alpha_check_mode("FAST"), QualifiedAlphaCheckMode::kFast);
  EXPECT_EQ(parse_qualified_alpha_check_mode("Full"), QualifiedAlphaCheckMode::kFull);
  EXPECT_EQ(parse_qualified_alpha_check_mode("").error(), "invalid qualified alpha check mode: ");
  EXPECT_EQ(parse_qualified_alpha_check_mode(" fast").error(),
            "invalid qualified alpha check mode:  fast");
}

struct CheckResultsTest : ::testing::Test {
  testing::TempDir dir;
  storage::StoragePaths paths = testing::workspace_paths(dir.path());

  // Each row starts with last_synced_at 'old', which lets a test tell a written row from an
  // untouched one.
  void add(const std::string& id, std::optional<double> is_sharpe, std::optional<double> sharpe) {
    auto db = must(storage::open_workspace_database(paths));
    auto stmt = must(
        db.prepare("INSERT INTO alphas (alpha_id, expression, expression_hash, is_sharpe, sharpe, "
                   "last_synced_at) VALUES (?1, 'e', 'h', ?2, ?3, 'old')"));
    must(stmt.bind_all(id, is_sharpe, sharpe));
    must(stmt.run());
  }
  std::vector<std::string> column(const std::string& sql) {
    auto db = must(storage::open_workspace_database(paths));
    return testing::column_texts(db, sql);
  }
};

TEST_F(CheckResultsTest, SharpePrefersTheInSampleValue) {
  add("A", 1.5, 0.2);
  add("B", std::nullopt, 0.7);
  add("C", std::nullopt, std::nullopt);
  EXPECT_EQ(must(load_local_alpha_sharpe(paths, "A")), 1.5);
  EXPECT_EQ(must(load_local_alpha_sharpe(paths, "B")), 0.7);
  EXPECT_EQ(must(load_local_alpha_sharpe(paths, "C")), std::nullopt);
  EXPECT_EQ(must(load_local_alpha_sharpe(paths, "missing")), std::nullopt);
}

TEST_F(CheckResultsTest, ABatchIsWrittenWholeWithOneTimestampOrNotAtAll) {
  add("A", 1.5, std::nullopt);
  add("B", 1.5, std::nullopt);
  add("C", 1.5, std::nullopt);
  // No row is called "nobody": that entry changes nothing, creates nothing and does not fail the
  // batch.
  must(write_check_results(paths, {{"A", 0.4, false, std::nullopt},
                                   {"nobody", 0.1, true, "x"},
                                   {"B", std::nullopt, true, "manual"}}));
  EXPECT_EQ(column("SELECT COALESCE(self_correlation, 'null') || '|' || submission_override || "
                   "'|' || COALESCE(submission_override_reason, 'null') FROM alphas ORDER BY "
                   "alpha_id"),
            (std::vector<std::string>{"0.4|0|null", "null|1|manual", "null|0|null"}));
  const auto stamps = column("SELECT last_synced_at FROM alphas WHERE alpha_id IN ('A', 'B')");
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[0], stamps[1]);
  EXPECT_NE(stamps[0], "old");

  // A trigger refuses the second row: the first keeps its old values.
  {
    auto db = must(storage::open_workspace_database(paths));
    must(
        db.execute("CREATE TRIGGER refuse BEFORE UPDATE ON alphas WHEN NEW.alpha_id = 'B' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  // C comes first, so its update has run before the trigger refuses B; a null correlation
  // afterwards proves the rollback.
  EXPECT_FALSE(write_check_results(
      paths, {{"C", 0.9, true, "r"}, {"B", 0.9, true, "r"}, {"A", 0.9, true, "r"}}));
  EXPECT_EQ(column("SELECT COALESCE(self_correlation, 'null') FROM alphas WHERE alpha_id = 'C'"),
            (std::vector<std::string>{"null"}));
}

TEST(CheckResultsEmpty, AnEmptyBatchOpensNoDatabase) {
  testing::TempDir dir;
  // No active workspace: any open would fail.
  const storage::StoragePaths paths = storage::make_storage_paths(dir.path(), testing::kTestDbKey);
  EXPECT_TRUE(write_check_results(paths, {}));
  // A non-empty batch on the same paths does fail, so the success above comes from opening
  // nothing.
  EXPECT_FALSE(write_check_results(paths, {{"A", 0.1, false, std::nullopt}}));
}

}  // namespace
}  // namespace signalyard::app_service::alphas
