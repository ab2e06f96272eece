/*
 * Creates and upgrades the tables, indexes and triggers of a workspace database, and builds the
 * SQL text its statistics share with those indexes. apply_workspace_schema can run on every open:
 * it creates what is missing, adds later columns, and then sets up the failed-check flag and the
 * statistics indexes, which need those columns. migrate_workspace_database does the heavier
 * one-time work, four transactions followed by a marker in app_meta that makes later calls return
 * early. Both rest on steps that can be repeated, so an interrupted run is completed by the next
 * one.
 */
#include "storage/workspace_schema.h"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

#include "common/expression_hash.h"
#include "storage/database.h"

namespace signalyard::storage {
using common::Error;
using common::fail;
using common::Result;
using common::Status;

namespace {

constexpr const char* kWorkspaceSchema = R"SQL(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS step_runs (
  id TEXT PRIMARY KEY,
  step_name TEXT NOT NULL,
  strategy_id TEXT NOT NULL,
  dataset_id TEXT NOT NULL,
  region TEXT NOT NULL,
  delay INTEGER NOT NULL,
  universe TEXT NOT NULL,
  instrument_type TEXT NOT NULL,
  neutralization TEXT NOT NULL,
  scope_hash TEXT NOT NULL,
  consumption_scope_hash TEXT NOT NULL,
  n_jobs INTEGER NOT NULL,
  max_run INTEGER NOT NULL,
  status TEXT NOT NULL,
  current_stage TEXT,
  total_generated INTEGER NOT NULL DEFAULT 0,
  total_scheduled INTEGER NOT NULL DEFAULT 0,
  total_running INTEGER NOT NULL DEFAULT 0,
  total_completed INTEGER NOT NULL DEFAULT 0,
  total_invalid INTEGER NOT NULL DEFAULT 0,
  total_submit_retry INTEGER NOT NULL DEFAULT 0,
  total_qualified INTEGER NOT NULL DEFAULT 0,
  total_unqualified INTEGER NOT NULL DEFAULT 0,
  cursor INTEGER NOT NULL DEFAULT 0,
  current_expression TEXT,
  current_expression_status TEXT,
  current_expression_updated_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT,
  stop_reason TEXT
);

CREATE TABLE IF NOT EXISTS step_run_expressions (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  scope_hash TEXT NOT NULL,
  expression TEXT NOT NULL,
  expression_hash TEXT NOT NULL,
  decay INTEGER NOT NULL DEFAULT 5,
  sequence_no INTEGER NOT NULL,
  status TEXT NOT NULL,
  failure_reason TEXT,
  simulation_id TEXT,
  alpha_id TEXT,
  worker_slot TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(run_id) REFERENCES step_runs(id)
);

CREATE TABLE IF NOT EXISTS expressions (
  expression_id TEXT PRIMARY KEY,
  scope_hash TEXT NOT NULL,
  strategy_id TEXT NOT NULL,
  dataset_id TEXT NOT NULL,
  expression TEXT NOT NULL,
  expression_hash TEXT NOT NULL,
  sequence_no INTEGER NOT NULL,
  decay INTEGER NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS alphas (
  alpha_id TEXT PRIMARY KEY,
  alpha_type TEXT,
  author TEXT,
  instrument_type TEXT,
  region TEXT,
  universe TEXT,
  delay INTEGER,
  decay INTEGER,
  neutralization TEXT,
  expression TEXT NOT NULL,
  expression_hash TEXT NOT NULL,
  date_created TEXT,
  date_submitted TEXT,
  date_modified TEXT,
  name TEXT,
  grade TEXT,
  color TEXT,
  tag TEXT,
  stage TEXT,
  status TEXT,
  sharpe REAL,
  fitness REAL,
  long_count INTEGER,
  short_count INTEGER,
  turnover REAL,
  returns REAL,
  margin REAL,
  drawdown REAL,
  os_sharpe REAL,
  os_fitness REAL,
  is_sharpe REAL,
  is_fitness REAL,
  is_long_count INTEGER,
  is_short_count INTEGER,
  is_turnover REAL,
  is_returns REAL,
  is_drawdown REAL,
  is_margin REAL,
  self_correlation REAL,
  submission_override INTEGER NOT NULL DEFAULT 0,
  submission_override_reason TEXT,
  tags_json TEXT,
  settings_json TEXT,
  is_checks_json TEXT,
  origin TEXT,
  last_synced_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS alpha_pnl_series_cache (
  alpha_id TEXT PRIMARY KEY,
  series_json TEXT NOT NULL,
  processed_at TEXT NOT NULL,
  FOREIGN KEY(alpha_id) REFERENCES alphas(alpha_id)
);

CREATE TABLE IF NOT EXISTS app_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_step_runs_scope_status
  ON step_runs(scope_hash, status);
CREATE INDEX IF NOT EXISTS idx_step_run_expressions_run_status_seq
  ON step_run_expressions(run_id, status, sequence_no);
CREATE INDEX IF NOT EXISTS idx_step_run_expressions_scope_expr
  ON step_run_expressions(scope_hash, expression_hash);
CREATE INDEX IF NOT EXISTS idx_expressions_scope_seq
  ON expressions(scope_hash, sequence_no);
CREATE INDEX IF NOT EXISTS idx_expressions_scope_expr
  ON expressions(scope_hash, expression_hash);
CREATE INDEX IF NOT EXISTS idx_alphas_expression_hash
  ON alphas(expression_hash);
CREATE INDEX IF NOT EXISTS idx_alphas_status_stage_created
  ON alphas(status, stage, date_created);
CREATE INDEX IF NOT EXISTS idx_alphas_region_universe_delay_neutralization
  ON alphas(region, universe, delay, neutralization);
CREATE INDEX IF NOT EXISTS idx_alphas_region_sharpe_created
  ON alphas(UPPER(COALESCE(region, '')), sharpe, COALESCE(date_created, ''), alpha_id);
CREATE INDEX IF NOT EXISTS idx_alpha_pnl_series_cache_processed
  ON alpha_pnl_series_cache(processed_at);
)SQL";

// Column names of a table, read with "PRAGMA table_info"; `table` is one of our fixed names.
Result<std::set<std::string>> column_names(Connection& connection, std::string_view table) {
  auto stmt = connection.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return tl::unexpected(stmt.error());
  // Column 0 of table_info is the position and column 1 the name.
  auto names = stmt->column_texts(1);
  if (!names) return tl::unexpected(names.error());
  return std::set<std::string>(names->begin(), names->end());
}

Status add_missing_columns(Connection& connection, std::string_view table,
                           std::initializer_list<std::pair<const char*, const char*>> columns) {
  auto names = column_names(connection, table);
  if (!names) return tl::unexpected(names.error());
  // Testing each column by itself lets an upgrade that stopped halfway go on with the columns
  // still missing. The comparison is case-sensitive although SQLite's column names are not, so a
  // name has to be spelled as the table has it; otherwise the ALTER runs and fails on a duplicate
  // column.
  for (const auto& [name, statement] : columns) {
    if (names->count(name) == 0) {
      if (auto st = connection.execute(statement); !st) return st;
    }
  }
  return {};
}

Result<bool> migrations_done(Connection& connection) {
  // Needs app_meta to exist: on a database without the schema the prepare itself fails, and the
  // caller gets an error rather than "not done".
  auto stmt = connection.prepare("SELECT value FROM app_meta WHERE key = ?1");
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(kExpressionHashVersionKey); !st) return tl::unexpected(st.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return false;
  auto value = stmt->text(0);
  if (!value) return tl::unexpected(value.error());
  // An exact match, not an ordering: a marker of an older or a newer build counts as not done, and
  // all four migrations run again.
  return *value == kExpressionHashVersion;
}

// Runs `body` inside one deferred transaction; rolled back when it fails.
template <class Body>
Status in_transaction(Connection& connection, Body body) {
  // SQLite has no nested BEGIN, so `body` must not start a transaction of its own. The deferred
  // kind takes the write lock at the first write, which means a busy error can come out of `body`
  // and not only from here.
  auto tx = Transaction::begin(connection);
  if (!tx) return tl::unexpected(tx.error());
  if (auto st = body(); !st) return st;
  return tx->commit();
}

// A table that the schema script has just created already has these columns, so the call changes
// nothing there. The NOT NULL counters carry a default because SQLite needs one to add such a
// column; existing runs read 0.
Status migration_1_step_run_columns(Connection& connection) {
  return add_missing_columns(
      connection, "step_runs",
      {
          {"total_qualified",
           "ALTER TABLE step_runs ADD COLUMN total_qualified INTEGER NOT NULL DEFAULT 0"},
          {"total_unqualified",
           "ALTER TABLE step_runs ADD COLUMN total_unqualified INTEGER NOT NULL DEFAULT 0"},
          {"current_expression", "ALTER TABLE step_runs ADD COLUMN current_expression TEXT"},
          {"current_expression_status",
           "ALTER TABLE step_runs ADD COLUMN current_expression_status TEXT"},
          {"current_expression_updated_at",
           "ALTER TABLE step_runs ADD COLUMN current_expression_updated_at TEXT"},
      });
}

Status migration_2_consumption_scope(Connection& connection) {
  // The empty default only fills the column until the updates below give each run its hash, within
  // the same transaction.
  if (auto st = add_missing_columns(
          connection, "step_runs",
          {{"consumption_scope_hash",
            "ALTER TABLE step_runs ADD COLUMN consumption_scope_hash TEXT NOT NULL DEFAULT ''"}});
      !st) {
    return st;
  }

  // Collected first and written later, so the scan does not run over rows that are being changed;
  // the price is one hash and one id in memory per run.
  std::vector<std::pair<std::string, std::string>> updates;  // (hash, id)
  {
    auto select = connection.prepare(
        "SELECT id, step_name, region, delay, universe, instrument_type, neutralization, "
        "scope_hash FROM step_runs");
    if (!select) return tl::unexpected(select.error());
    for (;;) {
      auto row = select->step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      RowReader r(*select);
      // Positions follow the select list above and count from 0, while bound parameters count from
      // 1. Changing the list means renumbering these reads.
      std::string id = r.text(0);
      const std::string step_name = r.text(1);
      const std::string region = r.text(2);
      const std::int64_t delay = r.int64(3);
      const std::string universe = r.text(4);
      const std::string instrument_type = r.text(5);
      const std::string neutralization = r.text(6);
      const std::string scope_hash = r.text(7);
      // After a failed read the reader hands out empty values, so this check has to come before
      // the key is built; otherwise a run with a NULL or mistyped column would get the hash of a
      // wrong key.
      if (!r.ok()) return fail(r.error());
      // The order is that of RunScopeParts, with scope_hash second, not that of the select list.
      // The parts are views into the strings above, which outlive the call.
      const std::string key = consumption_scope_key(
          {step_name, scope_hash, region, delay, universe, instrument_type, neutralization});
      // The key goes through the same hash function as expressions. Stored values match only
      // hashes made from the same key format, so a change to consumption_scope_key calls for a new
      // marker value to have them recomputed.
      updates.emplace_back(common::compute_expression_hash(key), std::move(id));
    }
  }

  auto update =
      connection.prepare("UPDATE step_runs SET consumption_scope_hash = ?1 WHERE id = ?2");
  if (!update) return tl::unexpected(update.error());
  for (const auto& [hash, id] : updates) {
    if (auto st = update->bind_all(hash, id); !st) return st;
    if (auto st = update->run(); !st) return st;
    // Without the reset the next bind_all would fail, since SQLite takes no bindings on a
    // statement that has stepped.
    if (auto st = update->reset(); !st) return st;
  }
  // Left out of the schema script on purpose of order: there an older table could still lack the
  // column, and creating the index would fail the whole script.
  return connection.execute(
      "CREATE INDEX IF NOT EXISTS idx_step_runs_consumption_scope_status "
      "ON step_runs(consumption_scope_hash, status)");
}

Status migration_3_run_indexes(Connection& connection) {
  return connection.execute(
      "CREATE INDEX IF NOT EXISTS idx_step_runs_status ON step_runs(status);"
      "CREATE INDEX IF NOT EXISTS idx_step_runs_created_at ON step_runs(created_at DESC);");
}

Status migration_4_rehash(Connection& connection) {
  struct Table {
    const char* name;
    const char* id_column;
    const char* select_sql;
    const char* update_sql;
  };
  // In each row the select gives the id first and the expression second, and the update takes the
  // hash as ?1 and the id as ?2; rehash_table_expressions relies on both orders.
  static constexpr Table kTables[] = {
      {"expressions", "expression_id", "SELECT expression_id, expression FROM expressions",
       "UPDATE expressions SET expression_hash = ?1 WHERE expression_id = ?2"},
      {"step_run_expressions", "id", "SELECT id, expression FROM step_run_expressions",
       "UPDATE step_run_expressions SET expression_hash = ?1 WHERE id = ?2"},
      {"alphas", "alpha_id", "SELECT alpha_id, expression FROM alphas",
       "UPDATE alphas SET expression_hash = ?1 WHERE alpha_id = ?2"},
  };
  for (const auto& t : kTables) {
    if (auto st =
            rehash_table_expressions(connection, t.name, t.id_column, t.select_sql, t.update_sql);
        !st) {
      return st;
    }
  }
  return {};
}

// failed_checks_sql over a row's stored list; `row` is NEW or the table.
std::string failed_checks_expression(std::string_view row) {
  return failed_checks_sql(fmt::format("{}.is_checks_json", row));
}

// The qualification test of the statistics, as the statistics spell it (thresholds written in);
// the indexes below hold it, so the statements use them only while both texts agree.
constexpr const char* kStatsTurnoverSql =
    "CASE WHEN COALESCE(is_turnover, turnover, 0) <= 1 THEN COALESCE(is_turnover, turnover, 0) "
    "* 100.0 ELSE COALESCE(is_turnover, turnover, 0) END";

// Turnover up to 1 is read as a fraction and anything above as a percentage: 0.35 becomes 35 and
// passes, 1 becomes 100 and fails, 1.5 stays 1.5 and passes. Missing statistics count as 0 and so
// fail. NOT binds looser than =, so the last test is NOT (has_failed_checks = 1); for a NULL flag
// it gives NULL, and the CASE around it then takes its ELSE.
std::string stats_qualified_sql() {
  return fmt::format(
      "COALESCE(is_sharpe, sharpe, 0) >= 1.25 AND COALESCE(is_fitness, fitness, 0) >= 1.0 AND "
      "({0}) >= 1.0 AND ({0}) <= 70.0 AND NOT has_failed_checks = 1",
      kStatsTurnoverSql);
}

// The statistics read only small indexes: `has_failed_checks` keeps the check-list test of
// each row (kept by two triggers, so every writer of `is_checks_json` is covered); the
// dashboard groups one index of colour, grade and its per-row tests packed as bits, and the
// parameter table one index of its groups and the qualification flag; the count of recent
// alphas reads a range of the creation dates (a plain column: an expression-only index
// would look narrowest to the planner and become what every full count scans). Indexes of earlier
// builds that nothing reads any more are dropped (an earlier build recreates them).
Status add_library_statistics_support(Connection& connection) {
  auto names = column_names(connection, "alphas");
  if (!names) return tl::unexpected(names.error());
  // The backfill below is tied to the missing column, so a database that already has the flag is
  // not rescanned at each open; from then on the triggers keep it current.
  if (names->count("has_failed_checks") == 0) {
    if (auto st = connection.execute("ALTER TABLE alphas ADD COLUMN has_failed_checks INTEGER");
        !st) {
      return st;
    }
    // Runs before this function creates its triggers, so filling the flag does not fire them for
    // each row. The flag is a stored column because SQLite allows no subquery in an index
    // expression, and the check-list test contains one.
    if (auto st = connection.execute("UPDATE alphas SET has_failed_checks = " +
                                     failed_checks_expression("alphas"));
        !st) {
      return st;
    }
  }
  // The flag is written only when the writer left it wrong (the alpha upsert sets it itself).
  const std::string stale_flag =
      "WHEN NEW.has_failed_checks IS NOT (" + failed_checks_expression("NEW") + ") ";
  // This update touches has_failed_checks, which the update trigger watches, but it makes the flag
  // equal to the expression, so the WHEN test is then false and nothing fires again. That test
  // uses IS NOT because the expression can be NULL: with <> a NULL on either side would never
  // count as different.
  const std::string set_flag =
      "BEGIN UPDATE alphas SET has_failed_checks = " + failed_checks_expression("NEW") +
      " WHERE rowid = NEW.rowid; END;";
  // The stage of a tag from its lower-cased suffix, as the parameter statistics group it.
  std::string stage = "CASE";
  // The underscore is a LIKE wildcard and is escaped to mean itself. "news_1step" and "news_Step1"
  // both give STEP1, while "newsstep1" has no underscore before the suffix and ends as OTHER, as
  // does a NULL tag.
  for (const char n : {'1', '2', '3'}) {
    stage += fmt::format(
        " WHEN LOWER(COALESCE(tag, '')) LIKE '%\\_{0}step' ESCAPE '\\' OR "
        "LOWER(COALESCE(tag, '')) LIKE '%\\_step{0}' ESCAPE '\\' THEN 'STEP{0}'",
        n);
  }
  stage += " ELSE 'OTHER' END";
  const std::string qualified = stats_qualified_sql();
  // IF NOT EXISTS compares names only. After a change to one of the expressions an existing index
  // or trigger would keep its old text under the same name, so a changed definition needs a new
  // name or a DROP in this batch. In the parameter index the tag counts up to its first
  // underscore: "news_step1" gives "news", and a tag without an underscore gives UNSET.
  return connection.execute(
      "DROP INDEX IF EXISTS idx_alphas_stats_overview;"
      "DROP INDEX IF EXISTS idx_alphas_color_label;"
      "DROP INDEX IF EXISTS idx_alphas_grade_label;"
      "DROP INDEX IF EXISTS idx_alphas_parameters;"
      "DROP TRIGGER IF EXISTS alphas_failed_checks_after_insert;"
      "DROP TRIGGER IF EXISTS alphas_failed_checks_after_update;"
      "CREATE TRIGGER IF NOT EXISTS alphas_failed_checks_on_insert AFTER INSERT ON alphas " +
      stale_flag + set_flag +
      "CREATE TRIGGER IF NOT EXISTS alphas_failed_checks_on_update AFTER UPDATE OF "
      "is_checks_json, has_failed_checks ON alphas " +
      stale_flag + set_flag + "CREATE INDEX IF NOT EXISTS idx_alphas_stats_flags ON alphas(" +
      alpha_stats_group_sql(qualified) +
      ");"
      "CREATE INDEX IF NOT EXISTS idx_alphas_date_created ON alphas(date_created);"
      "CREATE INDEX IF NOT EXISTS idx_alphas_unread_checks ON alphas(alpha_id) WHERE "
      "has_failed_checks IS NULL;"
      "CREATE INDEX IF NOT EXISTS idx_alphas_parameter_groups ON alphas(" +
      stage +
      ", CASE WHEN instr(COALESCE(tag, ''), '_') > 0 THEN substr(COALESCE(tag, ''), 1, "
      "instr(COALESCE(tag, ''), '_') - 1) ELSE 'UNSET' END, UPPER(COALESCE(region, 'UNSET')), "
      "COALESCE(delay, 0), UPPER(COALESCE(universe, 'UNSET')), "
      "UPPER(COALESCE(neutralization, 'UNSET')), CASE WHEN " +
      qualified + " THEN 1 ELSE 0 END);");
}

}  // namespace

// The three stages depend on their order: tables first, then the columns older tables lack, then
// the indexes and triggers over them. No transaction is opened here, so what was done before a
// failure stays unless the caller holds one, and the next call picks up the rest.
Status apply_workspace_schema(Connection& connection) {
  if (auto st = connection.execute(kWorkspaceSchema); !st) return st;
  // Added on every open rather than among the one-shot migrations below: those run once per
  // marker value, which databases of earlier builds already hold. Rows written before read
  // them as NULL: no stop reason, and a plain stage (stage_runner::RunStage) for the run card.
  if (auto st = add_missing_columns(
          connection, "step_runs",
          {{"stop_reason", "ALTER TABLE step_runs ADD COLUMN stop_reason TEXT"},
           {"stage_kind", "ALTER TABLE step_runs ADD COLUMN stage_kind TEXT"},
           {"stage_detail", "ALTER TABLE step_runs ADD COLUMN stage_detail TEXT"}});
      !st) {
    return st;
  }
  // Has to come before the statistics support, whose flags index reads submission_override.
  if (auto st = add_missing_columns(
          connection, "alphas",
          {
              {"submission_override",
               "ALTER TABLE alphas ADD COLUMN submission_override INTEGER NOT NULL DEFAULT 0"},
              {"submission_override_reason",
               "ALTER TABLE alphas ADD COLUMN submission_override_reason TEXT"},
          });
      !st) {
    return st;
  }
  return add_library_statistics_support(connection);
}

// Returns success without writing when the marker matches. Otherwise a failure in, say, the third
// migration keeps the first two committed but leaves no marker, so the next call repeats them:
// existing columns and indexes are skipped and the hashes are computed again to the same values.
Status migrate_workspace_database(const StoragePaths& paths) {
  auto connection = open_workspace_database(paths);
  if (!connection) return tl::unexpected(connection.error());
  auto done = migrations_done(*connection);
  if (!done) return tl::unexpected(done.error());
  if (*done) return {};

  auto& db = *connection;
  if (auto st = in_transaction(db, [&] { return migration_1_step_run_columns(db); }); !st)
    return st;
  if (auto st = in_transaction(db, [&] { return migration_2_consumption_scope(db); }); !st) {
    return st;
  }
  if (auto st = in_transaction(db, [&] { return migration_3_run_indexes(db); }); !st) return st;
  // Last and usually the longest, as it rewrites the hash of each row in three tables under one
  // transaction, which holds the write lock from its first update to its commit.
  if (auto st = in_transaction(db, [&] { return migration_4_rehash(db); }); !st) return st;

  auto upsert = db.prepare(
      "INSERT INTO app_meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  // The marker must not be written before this point: with it in place, later calls return early
  // and would leave an unfinished migration as it is.
  if (!upsert) return tl::unexpected(upsert.error());
  if (auto st = upsert->bind_all(kExpressionHashVersionKey, kExpressionHashVersion); !st) return st;
  return upsert->run();
}

// The table and id column names serve only the error messages; what is read and written is decided
// by the two statements. Opens no transaction, so without one from the caller each update would
// commit by itself and a failure would leave old and new hashes mixed.
Status rehash_table_expressions(Connection& connection, std::string_view table,
                                std::string_view id_column, std::string_view select_sql,
                                std::string_view update_sql) {
  std::vector<std::pair<std::string, std::string>> rows;  // (hash, id)
  {
    auto select = connection.prepare(select_sql);
    if (!select) {
      return fail(
          std::move(select.error()).context(fmt::format("failed to prepare select for {}", table)));
    }
    for (;;) {
      auto row = select->step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      // text() fails on NULL, so a row without an id or expression stops the rehash before any
      // update of this table has run.
      auto id = select->text(0);
      if (!id) return tl::unexpected(id.error());
      auto expression = select->text(1);
      if (!expression) return tl::unexpected(expression.error());
      rows.emplace_back(common::compute_expression_hash(*expression), std::move(*id));
    }
  }
  auto update = connection.prepare(update_sql);
  if (!update) {
    return fail(
        std::move(update.error()).context(fmt::format("failed to prepare update for {}", table)));
  }
  // Each call is made only while the status is good, so the error that gets the context is the
  // first one. An id that matches no row is not an error; the update then changes nothing.
  for (const auto& [hash, id] : rows) {
    Status st = update->bind_all(hash, id);
    if (st) st = update->run();
    if (st) st = update->reset();
    if (!st) {
      return fail(std::move(st.error())
                      .context(fmt::format("failed to update expression_hash for {}.{}", table,
                                           id_column)));
    }
  }
  return {};
}

std::string consumption_scope_key(const RunScopeParts& run) {
  // Runs of step2 and step3 are told apart by scope hash and neutralization alone: two step2 runs
  // with hash "s" and neutralization NONE share "step2:s:NONE" even if region or delay differ. The
  // same two runs as step1 would get different keys, for instance "step1:s:USA:1:..." and
  // "step1:s:EUR:1:...".
  if (run.step_name == "step2" || run.step_name == "step3") {
    return fmt::format("{}:{}:{}", run.step_name, run.scope_hash, run.neutralization);
  }
  return fmt::format("{}:{}:{}:{}:{}:{}:{}", run.step_name, run.scope_hash, run.region, run.delay,
                     run.universe, run.instrument_type, run.neutralization);
}

std::string alpha_stats_group_sql(std::string_view qualified_condition) {
  // Each entry is a flag value and the SQL test that sets it. A row with sharpe 2.0, fitness 0.8,
  // turnover 0.3 and self-correlation 0.7, not submitted, not overridden and without failed
  // checks, gets the checked, at-or-above and low-fitness flags. A NULL self-correlation sets none
  // of its three flags, so an unchecked alpha differs from one below 0.7.
  const std::pair<std::int64_t, std::string> tests[] = {
      {kStatsSubmitted, "COALESCE(date_submitted, '') <> ''"},
      {kStatsQualified, std::string(qualified_condition)},
      {kStatsSelfCorrelationChecked, "self_correlation IS NOT NULL"},
      {kStatsSelfCorrelationBelow, "self_correlation IS NOT NULL AND self_correlation < 0.7"},
      {kStatsSelfCorrelationAtOrAbove, "self_correlation IS NOT NULL AND self_correlation >= 0.7"},
      {kStatsOverride, "COALESCE(submission_override, 0) = 1"},
      {kStatsLowSharpe, "COALESCE(is_sharpe, sharpe, 0) < 1.25"},
      {kStatsLowFitness, "COALESCE(is_fitness, fitness, 0) < 1.0"},
      {kStatsTurnoverOutside, fmt::format("({0}) < 1.0 OR ({0}) > 70.0", kStatsTurnoverSql)},
      {kStatsChecksFailed, "has_failed_checks = 1"},
  };
  std::string flags;
  // Joined with + rather than |, which gives a packed set only while the constants are distinct
  // powers of two. A test that comes out NULL falls to ELSE 0. Even a reordering of the entries
  // changes the text, and then the index that holds the old one no longer serves the query.
  for (const auto& [bit, test] : tests) {
    flags +=
        fmt::format("{}CASE WHEN {} THEN {} ELSE 0 END", flags.empty() ? "" : " + ", test, bit);
  }
  // NULL colours and grades fall into UNSET and case is folded, but an empty string stays a group
  // of its own. The parentheses make the whole sum one index column.
  return "UPPER(COALESCE(color, 'UNSET')), UPPER(COALESCE(grade, 'UNSET')), (" + flags + ")";
}

std::string failed_checks_sql(std::string_view checks_json) {
  // A missing list counts as an empty one and gives 0; NULL is left to mean a list that is not
  // valid JSON.
  const std::string checks = fmt::format("COALESCE({}, '[]')", checks_json);
  // `checks` is pasted in twice, so the argument has to be an SQL expression, not a value.
  // json_valid comes first because json_each raises an error on malformed text; with no ELSE, such
  // a row gives NULL. A list with only SELF_CORRELATION failing gives 0, and one with any other
  // named check at FAIL gives 1. A check without a name is not counted, as NULL <>
  // 'SELF_CORRELATION' is not true.
  return fmt::format(
      "CASE WHEN json_valid({0}) THEN EXISTS (SELECT 1 FROM json_each({0}) WHERE "
      "json_extract(json_each.value, '$.name') <> 'SELF_CORRELATION' AND "
      "json_extract(json_each.value, '$.result') = 'FAIL') END",
      checks);
}

}  // namespace signalyard::storage
