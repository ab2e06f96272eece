#include "storage/workspace_schema.h"

#include <fmt/format.h>

#include <set>
#include <utility>

namespace signalyard::storage {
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

}  // namespace

Result<std::set<std::string>> column_names(Connection& connection, std::string_view table) {
  auto stmt = connection.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return tl::unexpected(stmt.error());
  auto names = stmt->column_texts(1);
  if (!names) return tl::unexpected(names.error());
  return std::set<std::string>(names->begin(), names->end());
}

Status add_missing_columns(Connection& connection, std::string_view table,
                           std::initializer_list<std::pair<const char*, const char*>> columns) {
  auto names = column_names(connection, table);
  if (!names) return tl::unexpected(names.error());
  for (const auto& [name, statement] : columns) {
    if (names->count(name) == 0) {
      if (auto st = connection.execute(statement); !st) return st;
    }
  }
  return {};
}

Status apply_workspace_schema(Connection& connection) {
  if (auto st = connection.execute(kWorkspaceSchema); !st) return st;
  // Added on every open rather than among the one-shot migrations (workspace_migrations.h):
  // those run once per marker value, which databases of earlier builds already hold. Rows
  // written before read them as NULL: no stop reason, and a plain stage (stage_runner::RunStage)
  // for the run card.
  if (auto st = add_missing_columns(
          connection, "step_runs",
          {{"stop_reason", "ALTER TABLE step_runs ADD COLUMN stop_reason TEXT"},
           {"stage_kind", "ALTER TABLE step_runs ADD COLUMN stage_kind TEXT"},
           {"stage_detail", "ALTER TABLE step_runs ADD COLUMN stage_detail TEXT"}});
      !st) {
    return st;
  }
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

}  // namespace signalyard::storage
