// Workspace databases with stage runs and their expressions, for the activation and exit tests
// (in process and through the real program). Row values are bound, never spliced into SQL.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/workspace_schema.h"
#include "support/database.h"

namespace signalyard::testing {

// A new workspace database at `db_path` with the current schema (for kTestDbKey made without a
// key derivation, see create_test_database).
inline storage::Connection create_workspace(const std::filesystem::path& db_path,
                                            const std::string& key) {
  auto db = key == kTestDbKey ? create_test_database(db_path)
                              : must(storage::open_encrypted_database(key, db_path));
  must(storage::apply_workspace_schema(db));
  return db;
}

// A run well under way: every counter at 99, stage "working".
inline void insert_run(storage::Connection& db, const std::string& id, const std::string& status,
                       const std::string& created_at, const std::string& step = "step1") {
  auto stmt = must(db.prepare(
      "INSERT INTO step_runs (id, step_name, strategy_id, dataset_id, region, delay, universe, "
      "instrument_type, neutralization, scope_hash, consumption_scope_hash, n_jobs, max_run, "
      "status, current_stage, total_scheduled, total_running, total_completed, total_invalid, "
      "total_submit_retry, cursor, created_at, updated_at) VALUES (?1, ?2, 'strategy', "
      "'ds-' || ?1, 'USA', 1, 'TOP3000', 'EQUITY', 'neut-' || ?1, 'scope', 'cscope', 1, 10, ?3, "
      "'working', 99, 99, 99, 99, 99, 99, ?4, ?4)"));
  must(stmt.bind_all(id, step, status, created_at));
  must(stmt.run());
}

// An expression with a simulation id and a failure reason.
inline void insert_expression(storage::Connection& db, const std::string& id,
                              const std::string& run_id, int sequence_no,
                              const std::string& status) {
  auto stmt = must(db.prepare(
      "INSERT INTO step_run_expressions (id, run_id, scope_hash, expression, expression_hash, "
      "sequence_no, status, simulation_id, failure_reason, created_at, updated_at) VALUES "
      "(?1, ?2, 'scope', 'rank(x)', 'h', ?3, ?4, 'sim-' || ?1, 'why', 'old', 'old')"));
  must(stmt.bind_all(id, run_id, sequence_no, status));
  must(stmt.run());
}

// A run with the schema's default counters (0) and the stage "running stage".
inline void insert_fresh_run(storage::Connection& db, const std::string& id,
                             const std::string& step, const std::string& status,
                             const std::string& created_at) {
  auto stmt = must(db.prepare(
      "INSERT INTO step_runs (id, step_name, strategy_id, dataset_id, region, delay, universe, "
      "instrument_type, neutralization, scope_hash, consumption_scope_hash, n_jobs, max_run, "
      "status, current_stage, created_at, updated_at) VALUES (?1, ?2, 'step1_default', 'ds', "
      "'USA', 1, 'TOP3000', 'EQUITY', 'SUBINDUSTRY', 'scope', 'consume', 1, 10, ?3, "
      "'running stage', ?4, ?4)"));
  must(stmt.bind_all(id, step, status, created_at));
  must(stmt.run());
}

// An expression without simulation or failure, expression text "rank(x{id})".
inline void insert_fresh_expression(storage::Connection& db, const std::string& id,
                                    const std::string& run_id, int sequence_no,
                                    const std::string& status) {
  auto stmt = must(db.prepare(
      "INSERT INTO step_run_expressions (id, run_id, scope_hash, expression, expression_hash, "
      "sequence_no, status, created_at, updated_at) VALUES (?1, ?2, 'scope', 'rank(x' || ?1 || "
      "')', 'h' || ?1, ?3, ?4, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
  must(stmt.bind_all(id, run_id, sequence_no, status));
  must(stmt.run());
}

// Every row of `table`, each as the quoted values of all its columns, in rowid order: two
// reads compare the table whole.
inline std::vector<std::string> table_rows(storage::Connection& db, const std::string& table) {
  auto names = must(db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid"));
  must(names.bind_all(table));
  std::string values;
  for (const auto& column : must(names.column_texts(0))) {
    values += (values.empty() ? "quote(" : " || '|' || quote(") + column + ")";
  }
  return column_texts(db, "SELECT " + values + " FROM " + table + " ORDER BY rowid");
}

}  // namespace signalyard::testing
