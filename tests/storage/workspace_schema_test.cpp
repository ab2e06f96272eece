/*
 * Checks how a workspace file is brought to its present form in two stages: activate() applies the
 * schema and names the file in the shared slot, then migrate_workspace_database, given only
 * paths_, upgrades and rehashes what is stored and leaves a marker in app_meta. Tests that need an
 * older file build it with create_legacy() before activate(), so that both stages meet existing
 * tables. Results are read back over connections of their own to the one encrypted file in dir_.
 * The remaining tests call single parts directly: the rehash of one table, the text of the
 * consumption key and the statistics SQL.
 */
#include "storage/workspace_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/expression_hash.h"
#include "support/database.h"

namespace signalyard::storage {
namespace {
using common::compute_expression_hash;
using testing::column_texts;
using testing::exec;
using testing::kTestDbKey;
using testing::must;
using testing::query_int;
using testing::TempDir;

// The workspace format of an older build: step_runs without the six later columns, alphas
// without the two override columns, no marker.
constexpr const char* kLegacySchema = R"SQL(
CREATE TABLE step_runs (
  id TEXT PRIMARY KEY, step_name TEXT NOT NULL, strategy_id TEXT NOT NULL,
  dataset_id TEXT NOT NULL, region TEXT NOT NULL, delay INTEGER NOT NULL,
  universe TEXT NOT NULL, instrument_type TEXT NOT NULL, neutralization TEXT NOT NULL,
  scope_hash TEXT NOT NULL, n_jobs INTEGER NOT NULL, max_run INTEGER NOT NULL,
  status TEXT NOT NULL, current_stage TEXT,
  total_generated INTEGER NOT NULL DEFAULT 0, total_scheduled INTEGER NOT NULL DEFAULT 0,
  total_running INTEGER NOT NULL DEFAULT 0, total_completed INTEGER NOT NULL DEFAULT 0,
  total_invalid INTEGER NOT NULL DEFAULT 0, total_submit_retry INTEGER NOT NULL DEFAULT 0,
  cursor INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, finished_at TEXT);
CREATE TABLE step_run_expressions (
  id TEXT PRIMARY KEY, run_id TEXT NOT NULL, scope_hash TEXT NOT NULL,
  expression TEXT NOT NULL, expression_hash TEXT NOT NULL, decay INTEGER NOT NULL DEFAULT 5,
  sequence_no INTEGER NOT NULL, status TEXT NOT NULL, failure_reason TEXT, simulation_id TEXT,
  alpha_id TEXT, worker_slot TEXT, retry_count INTEGER NOT NULL DEFAULT 0, last_error TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  FOREIGN KEY(run_id) REFERENCES step_runs(id));
CREATE TABLE expressions (
  expression_id TEXT PRIMARY KEY, scope_hash TEXT NOT NULL, strategy_id TEXT NOT NULL,
  dataset_id TEXT NOT NULL, expression TEXT NOT NULL, expression_hash TEXT NOT NULL,
  sequence_no INTEGER NOT NULL, decay INTEGER NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE alphas (
  alpha_id TEXT PRIMARY KEY, alpha_type TEXT, author TEXT, instrument_type TEXT, region TEXT,
  universe TEXT, delay INTEGER, decay INTEGER, neutralization TEXT, expression TEXT NOT NULL,
  expression_hash TEXT NOT NULL, date_created TEXT, date_submitted TEXT, date_modified TEXT,
  name TEXT, grade TEXT, color TEXT, tag TEXT, stage TEXT, status TEXT, sharpe REAL,
  fitness REAL, long_count INTEGER, short_count INTEGER, turnover REAL, returns REAL,
  margin REAL, drawdown REAL, os_sharpe REAL, os_fitness REAL, is_sharpe REAL, is_fitness REAL,
  is_long_count INTEGER, is_short_count INTEGER, is_turnover REAL, is_returns REAL,
  is_drawdown REAL, is_margin REAL, self_correlation REAL, tags_json TEXT, settings_json TEXT,
  is_checks_json TEXT, origin TEXT, last_synced_at TEXT NOT NULL);

INSERT INTO step_runs (id, step_name, strategy_id, dataset_id, region, delay, universe,
  instrument_type, neutralization, scope_hash, n_jobs, max_run, status, created_at, updated_at)
VALUES
  ('r1', 'step1', 's', 'd1', 'USA', 1, 'TOP3000', 'EQUITY', 'SUBINDUSTRY', 'scopeA', 1, 10,
   'completed', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('r2', 'step2', 's', 'd1', 'CHN', 0, 'TOP2000U', 'EQUITY', 'MARKET', 'scopeB', 1, 10,
   'stopped', '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z'),
  ('r3', 'Step1', 's', 'd1', 'USA', 1, 'TOP3000', 'EQUITY', 'NONE', 'scopeC', 1, 10,
   'stopped', '2026-01-03T00:00:00Z', '2026-01-03T00:00:00Z');
INSERT INTO step_run_expressions (id, run_id, scope_hash, expression, expression_hash,
  sequence_no, status, created_at, updated_at)
VALUES ('e1', 'r1', 'scopeA', 'rank( close )', 'stale', 1, 'completed', 't', 't');
INSERT INTO expressions VALUES
  ('x1', 'scopeA', 's', 'd1', 'rank(close)', 'stale', 1, 5, 't'),
  ('x2', 'scopeA', 's', 'd1', ' rank (close)'||char(10), 'stale', 2, 5, 't');
INSERT INTO alphas (alpha_id, expression, expression_hash, last_synced_at) VALUES
  ('a1', 'ts_mean(x, 5)', 'stale', 't'),
  ('a2', 'ts_mean(x,5)', 'stale', 't');
)SQL";

// Gives each test its own folder and file. Nothing is created until a test calls activate(),
// create_legacy() or open(), so a test chooses whether the schema meets a new file or an older
// one.
class WorkspaceSchemaTest : public ::testing::Test {
 protected:
  // Opens the workspace file, applies the schema and names it in the slot (as the activation
  // does before the migrations).
  void activate() {
    {
      // The inner scope ends this connection before the slot names the file, so activation leaves
      // no connection of its own behind.
      auto db = must(open_encrypted_database(kTestDbKey, db_path()));
      must(apply_workspace_schema(db));
    }
    // The locked slot is a local and goes away on return, so the test does not hold it when it
    // calls the migration with the same paths_.
    auto slot = must(paths_.active_workspace->lock());
    slot.replace({"u1", db_path()});
  }
  Connection open() { return must(open_encrypted_database(kTestDbKey, db_path())); }
  std::filesystem::path db_path() const { return dir_ / "workspace-u1-encrypted.db"; }
  // Has to run before activate(): its CREATE TABLE statements have no IF NOT EXISTS and would fail
  // on tables the schema had already made.
  void create_legacy() {
    auto db = open();
    exec(db, kLegacySchema);
  }
  // The name filter leaves out the sqlite_autoindex entries SQLite makes for TEXT primary keys, so
  // the counts below cover the named indexes only.
  std::vector<std::string> index_names() {
    auto db = open();
    return column_texts(db,
                        "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                        "ORDER BY name");
  }
  std::vector<std::string> hashes(const std::string& sql) {
    auto db = open();
    return column_texts(db, sql);
  }

  // Must stay declared before paths_, whose initializer calls dir_.path(). Members are destroyed
  // in reverse, so the folder is also removed last.
  TempDir dir_;
  StoragePaths paths_ = make_storage_paths(dir_.path(), kTestDbKey);
};

// Takes a new file through both stages and looks at it after each, which shows what the schema
// alone provides and what the migration adds.
TEST_F(WorkspaceSchemaTest, NewFileGetsSixTablesFourteenIndexesThenMigrationsAndMarker) {
  activate();
  {
    auto db = open();
    EXPECT_EQ(column_texts(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"alpha_pnl_series_cache", "alphas", "app_meta",
                                        "expressions", "step_run_expressions", "step_runs"}));
    EXPECT_EQ(column_texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  }
  // Activation alone gives 14 indexes; the list after the migration has 17, so three of them come
  // from the migration. An index moved from one stage to the other changes this count but not the
  // final list.
  EXPECT_EQ(index_names().size(), 14u);
  must(migrate_workspace_database(paths_));
  EXPECT_EQ(
      index_names(),
      (std::vector<std::string>{
          "idx_alpha_pnl_series_cache_processed", "idx_alphas_date_created",
          "idx_alphas_expression_hash", "idx_alphas_parameter_groups",
          "idx_alphas_region_sharpe_created", "idx_alphas_region_universe_delay_neutralization",
          "idx_alphas_stats_flags", "idx_alphas_status_stage_created", "idx_alphas_unread_checks",
          "idx_expressions_scope_expr", "idx_expressions_scope_seq",
          "idx_step_run_expressions_run_status_seq", "idx_step_run_expressions_scope_expr",
          "idx_step_runs_consumption_scope_status", "idx_step_runs_created_at",
          "idx_step_runs_scope_status", "idx_step_runs_status"}));
  auto db = open();
  // Comparing the whole list also proves that there is exactly one marker row for the key.
  EXPECT_EQ(
      column_texts(db, "SELECT value FROM app_meta WHERE key = 'temp_expression_hash_version'"),
      std::vector<std::string>{"2026-05-normalized-v3"});
}

// Follows rows of the older format through the whole upgrade: added columns, filled defaults,
// consumption hashes, rehashed expressions, indexes and marker, then a repeat that must not touch
// them.
TEST_F(WorkspaceSchemaTest, OlderBuildDatabaseMigratesToTheFullSchema) {
  create_legacy();
  activate();
  must(migrate_workspace_database(paths_));
  auto db = open();

  const auto run_columns = column_texts(db, "SELECT name FROM pragma_table_info('step_runs')");
  // The older table has 24 columns. The six later ones and the three added on every open
  // (stop_reason, stage_kind, stage_detail) make 33.
  EXPECT_EQ(run_columns.size(), 33u);
  EXPECT_NE(std::find(run_columns.begin(), run_columns.end(), "stop_reason"), run_columns.end());
  const auto alpha_columns = column_texts(db, "SELECT name FROM pragma_table_info('alphas')");
  // The older table has 44 columns; the two override columns and has_failed_checks make 47.
  EXPECT_EQ(alpha_columns.size(), 47u);
  // Neither total exists in the older table. SUM over nothing but NULLs is NULL, which the strict
  // integer read refuses, so a 0 here means the old rows received real numbers.
  EXPECT_EQ(query_int(db, "SELECT SUM(total_qualified) + SUM(total_unqualified) FROM step_runs"),
            0);
  EXPECT_EQ(query_int(db, "SELECT submission_override FROM alphas WHERE alpha_id = 'a1'"), 0);

  // The stored value is the hash of the key text. Run r2 is a step2 run, so its region, delay,
  // universe and instrument type drop out, while r1 and r3 keep them. The step name goes in as
  // stored, so "Step1" and "step1" give different keys.
  EXPECT_EQ(column_texts(db, "SELECT consumption_scope_hash FROM step_runs ORDER BY id"),
            (std::vector<std::string>{
                compute_expression_hash("step1:scopeA:USA:1:TOP3000:EQUITY:SUBINDUSTRY"),
                compute_expression_hash("step2:scopeB:MARKET"),
                compute_expression_hash("Step1:scopeC:USA:1:TOP3000:EQUITY:NONE")}));

  // Expressions that differ only in white space share one hash.
  const auto h = compute_expression_hash("rank(close)");
  // Row x1 holds "rank(close)" and x2 the same text with extra spaces and a trailing line feed.
  // Both began as "stale", so equal new hashes show that both rows were rewritten and normalized.
  EXPECT_EQ(column_texts(db, "SELECT expression_hash FROM expressions ORDER BY expression_id"),
            (std::vector<std::string>{h, h}));
  EXPECT_EQ(column_texts(db, "SELECT expression_hash FROM step_run_expressions"),
            std::vector<std::string>{h});
  const auto a = compute_expression_hash("ts_mean(x,5)");
  EXPECT_EQ(column_texts(db, "SELECT expression_hash FROM alphas ORDER BY alpha_id"),
            (std::vector<std::string>{a, a}));
  EXPECT_EQ(index_names().size(), 17u);
  EXPECT_EQ(column_texts(db, "SELECT value FROM app_meta"),
            std::vector<std::string>{"2026-05-normalized-v3"});

  // A second pass finds the marker and changes nothing.
  exec(db, "UPDATE alphas SET expression_hash = 'kept' WHERE alpha_id = 'a1'");
  // "kept" is no real hash, so a pass that rehashed again would overwrite it and be noticed.
  activate();
  must(migrate_workspace_database(paths_));
  EXPECT_EQ(column_texts(db, "SELECT expression_hash FROM alphas WHERE alpha_id = 'a1'"),
            std::vector<std::string>{"kept"});
}

// The marker counts only when its value equals the current one; a row that merely exists under the
// key does not stop the migration.
TEST_F(WorkspaceSchemaTest, AnyOtherMarkerValueMigratesAgain) {
  activate();
  {
    auto db = open();
    exec(db, "INSERT INTO app_meta VALUES ('temp_expression_hash_version', '2025-old')");
    exec(db,
         "INSERT INTO alphas (alpha_id, expression, expression_hash, last_synced_at) "
         "VALUES ('a', 'x + y', 'stale', 't')");
  }
  must(migrate_workspace_database(paths_));
  auto db = open();
  // The row was stored as "x + y" with a stale hash, so matching the hash of "x+y" shows that the
  // rehash ran.
  EXPECT_EQ(column_texts(db, "SELECT expression_hash FROM alphas"),
            std::vector<std::string>{compute_expression_hash("x+y")});
  // A single value remains, so the old marker was replaced and not joined by a second row.
  EXPECT_EQ(column_texts(db, "SELECT value FROM app_meta"),
            std::vector<std::string>{"2026-05-normalized-v3"});
}

// Separates the work guarded by the marker from the work done regardless of it, by giving an older
// file a current marker before its first activation.
TEST_F(WorkspaceSchemaTest, OverrideAndRunStageColumnsAreAddedEvenWhenTheMarkerIsCurrent) {
  create_legacy();
  {
    auto db = open();
    // The older format has no app_meta, so the table is made by hand; activation then has to
    // accept one that already exists.
    exec(db,
         "CREATE TABLE app_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
         "INSERT INTO app_meta VALUES ('temp_expression_hash_version', '2026-05-normalized-v3');");
  }
  activate();
  must(migrate_workspace_database(paths_));
  auto db = open();
  const auto columns = column_texts(db, "SELECT name FROM pragma_table_info('alphas')");
  EXPECT_EQ(columns.size(), 47u);
  // The once-only migrations were skipped: step_runs keeps its older column set, with the stop
  // reason and the run card's stage fields added as on every open.
  const auto run_columns = column_texts(db, "SELECT name FROM pragma_table_info('step_runs')");
  // 24 older columns plus the three added on every open. The six that belong to the once-only
  // migrations are absent, otherwise this would be 33.
  EXPECT_EQ(run_columns.size(), 27u);
  // ALTER TABLE appends columns at the end, so the last three show both which ones were added and
  // in what order.
  EXPECT_EQ(std::vector<std::string>(run_columns.end() - 3, run_columns.end()),
            (std::vector<std::string>{"stop_reason", "stage_kind", "stage_detail"}));
}

// Makes the rehash fail in one table to show that its work is undone as a whole, that the earlier
// migrations stay, and that the missing marker lets a later pass finish the job.
TEST_F(WorkspaceSchemaTest, FailedRehashRollsBackMigrationFourAndLeavesNoMarker) {
  create_legacy();
  activate();
  {
    auto db = open();
    // The trigger fires only for updates that name expression_hash, so other updates of alphas
    // still go through. It is created after activate() because it needs the alphas table.
    exec(db,
         "CREATE TRIGGER block_alpha_rehash BEFORE UPDATE OF expression_hash ON alphas "
         "BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  }
  auto st = migrate_workspace_database(paths_);
  ASSERT_FALSE(st);
  // message() gives the outermost context, which names the table and its id column, not the
  // trigger's own "blocked".
  EXPECT_EQ(st.error().message(), "failed to update expression_hash for alphas.alpha_id");

  auto db = open();
  // The failure came from alphas, yet expressions still holds its old hashes: the tables are
  // rehashed together or not at all.
  EXPECT_EQ(column_texts(db, "SELECT DISTINCT expression_hash FROM expressions"),
            std::vector<std::string>{"stale"});
  // The table is there but empty. A marker written in spite of the failure would make the next
  // pass skip the rehash and leave stale hashes for good.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM app_meta"), 0);
  // Migrations 1 to 3 stay committed.
  EXPECT_EQ(index_names().size(), 17u);

  // The next pass repeats everything and succeeds.
  exec(db, "DROP TRIGGER block_alpha_rehash");
  must(migrate_workspace_database(paths_));
  // DISTINCT folds the two rows into one value, so a single row left stale would show up as a
  // second entry.
  EXPECT_EQ(column_texts(db, "SELECT DISTINCT expression_hash FROM expressions"),
            std::vector<std::string>{compute_expression_hash("rank(close)")});
}

// Calls the rehash of one table directly with broken SQL, so that each of its two statements fails
// in turn and the error tells which one.
TEST_F(WorkspaceSchemaTest, RehashReportsWhichStatementFailed) {
  activate();
  auto db = open();
  // The update text is incomplete as well, but the error is about the select, so the select's
  // failure is the one reported when both are bad.
  auto select = rehash_table_expressions(db, "expressions", "expression_id",
                                         "SELECT nope FROM expressions", "UPDATE expressions");
  ASSERT_FALSE(select);
  EXPECT_EQ(select.error().message(), "failed to prepare select for expressions");
  // The chain ends with the engine's own text, while message() above holds the context put around
  // it.
  EXPECT_EQ(select.error().chain().back(), "no such column: nope");
  // The test stores no expressions, so the update is prepared even when there is no row to
  // rewrite, and a bad one is reported all the same.
  auto update = rehash_table_expressions(db, "expressions", "expression_id",
                                         "SELECT expression_id, expression FROM expressions",
                                         "UPDATE nowhere SET x = ?1");
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message(), "failed to prepare update for expressions");
}

// Checks the plain key text before it is hashed. step2 and step3 use the short form of step, scope
// and neutralization; the other names tried here get the long form with region, delay, universe
// and instrument type as well.
TEST(ConsumptionScopeKeyTest, StepNamesSelectTheKeyForm) {
  const RunScopeParts base{"", "S", "USA", 1, "TOP3000", "EQUITY", "IND"};
  auto with_step = [&](std::string_view step) {
    // Each call changes a copy, so only the step name differs between the keys compared.
    RunScopeParts p = base;
    p.step_name = step;
    return consumption_scope_key(p);
  };
  EXPECT_EQ(with_step("step1"), "step1:S:USA:1:TOP3000:EQUITY:IND");
  EXPECT_EQ(with_step("step2"), "step2:S:IND");
  EXPECT_EQ(with_step("step3"), "step3:S:IND");
  // The trailing space makes this a different name: the step is compared exactly, without
  // trimming, and the space is carried into the key.
  EXPECT_EQ(with_step("step3 "), "step3 :S:USA:1:TOP3000:EQUITY:IND");
}

// Follows has_failed_checks from the filling of older rows at activation to later inserts and
// updates. No migration is run, so activation alone must add the column, fill it and set up the
// triggers.
TEST_F(WorkspaceSchemaTest, StoredCheckTestIsFilledForOlderRowsAndKeptByTriggers) {
  create_legacy();
  {
    auto db = open();
    exec(db, R"(UPDATE alphas SET is_checks_json = '[{"name":"LOW_SHARPE","result":"FAIL"}]' )"
             R"(WHERE alpha_id = 'a1';)"
             R"(UPDATE alphas SET is_checks_json = '{broken' WHERE alpha_id = 'a2';)");
  }
  activate();
  auto db = open();
  // quote() turns the number into text, which column_texts needs because its text read refuses
  // integers. It also shows a missing value as the word NULL.
  const auto flags = [&] {
    return column_texts(db, "SELECT quote(has_failed_checks) FROM alphas ORDER BY alpha_id");
  };
  // a1 has a failed check and gives 1. The text of a2 is not valid JSON, so its value stays
  // unknown (NULL) and activation still succeeds.
  EXPECT_EQ(flags(), (std::vector<std::string>{"1", "NULL"}));
  // These statements write only is_checks_json, so any change in the flag comes from the triggers.
  // The update of a1 tries a failure that does not count, next to an entry with neither name nor
  // result.
  exec(db,
       R"(UPDATE alphas SET is_checks_json = '[{"name":"SELF_CORRELATION","result":"FAIL"},{}]' )"
       R"(WHERE alpha_id = 'a1';)"
       R"(INSERT INTO alphas (alpha_id, expression, expression_hash, is_checks_json, )"
       R"(last_synced_at) VALUES ('a3', 'x', 'h', '[{"name":"X","result":"FAIL"}]', 't'), )"
       R"(('a4', 'x', 'h', NULL, 't');)");
  // a1 falls from 1 to 0 because its only failure is SELF_CORRELATION. a3 fails another check and
  // gets 1, and a4 has no checks at all and gets 0, not NULL.
  EXPECT_EQ(flags(), (std::vector<std::string>{"0", "NULL", "1", "0"}));
  // A second activation leaves the stored values alone.
  activate();
  EXPECT_EQ(flags(), (std::vector<std::string>{"0", "NULL", "1", "0"}));
}

// Starts from a file with the former index set and checks that activation alone exchanges it for
// the new one.
TEST_F(WorkspaceSchemaTest, StatisticsIndexesOfThePreviousBuildAreReplaced) {
  create_legacy();
  {
    auto db = open();
    // The column is added here because the first index needs it. Activation then meets a file that
    // already has has_failed_checks, and adding it a second time would be an error in SQLite.
    exec(db,
         "ALTER TABLE alphas ADD COLUMN has_failed_checks INTEGER;"
         "CREATE INDEX idx_alphas_stats_overview ON alphas(COALESCE(date_submitted, ''), "
         "self_correlation, has_failed_checks);"
         "CREATE INDEX idx_alphas_color_label ON alphas(UPPER(COALESCE(color, 'UNSET')));"
         "CREATE INDEX idx_alphas_grade_label ON alphas(UPPER(COALESCE(grade, 'UNSET')));"
         "CREATE INDEX idx_alphas_parameters ON alphas(region, delay);"
         "UPDATE alphas SET has_failed_checks = 0");
  }
  activate();
  const auto names = index_names();
  // Whole names are compared, so idx_alphas_parameters being gone is not confused with
  // idx_alphas_parameter_groups being present.
  for (const char* gone : {"idx_alphas_stats_overview", "idx_alphas_color_label",
                           "idx_alphas_grade_label", "idx_alphas_parameters"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  }
  for (const char* added :
       {"idx_alphas_stats_flags", "idx_alphas_parameter_groups", "idx_alphas_date_created"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), added), 1) << added;
  }
  auto db = open();
  // The integrity check also compares index entries with the table's rows, so it covers the
  // contents of the new indexes and not just their names.
  EXPECT_EQ(column_texts(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Workspaces of earlier builds hold the statistics index with the limit written "0.7"; a
// statement that spelled it otherwise would no longer read that index.
TEST(StatsIndexTest, TheSelfCorrelationLimitIsWrittenAsEarlierIndexesHoldIt) {
  // The search is on the SQL text, so an equal number written as 0.70 would fail. The blank after
  // 8 and 16 keeps longer numbers from matching. A value of exactly 0.7 belongs to the second
  // branch, and NULL satisfies neither comparison.
  const std::string sql = alpha_stats_group_sql("1");
  EXPECT_NE(sql.find("self_correlation < 0.7 THEN 8 "), std::string::npos) << sql;
  EXPECT_NE(sql.find("self_correlation >= 0.7 THEN 16 "), std::string::npos) << sql;
}

}  // namespace
}  // namespace signalyard::storage
