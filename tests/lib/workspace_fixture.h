// A workspace database with stage runs, for the exit-handling tests (in process and through
// the real program).
#pragma once

#include <filesystem>
#include <string>

#include "storage/database.h"
#include "storage/test_support.h"
#include "storage/workspace_schema.h"

namespace signalyard::testing {

// Creates the file, applies the schema and returns the connection still open; the caller closes it
// before other code works on the file.
inline storage::Connection create_workspace(const std::filesystem::path& db_path,
                                            const std::string& key) {
  auto db = must(storage::open_encrypted_database(key, db_path));
  must(storage::apply_workspace_schema(db));
  return db;
}

// Values are joined into the SQL text, so they must not contain a single quote. Only the id, step,
// status and time vary. The stage text is fixed, so a test can tell whether a run was rewritten,
// and finished_at is not set here.
inline void add_run(storage::Connection& db, const std::string& id, const std::string& step,
                    const std::string& status, const std::string& created_at) {
  exec(db, "INSERT INTO step_runs (id, step_name, strategy_id, dataset_id, region, delay, "
           "universe, instrument_type, neutralization, scope_hash, consumption_scope_hash, n_jobs, "
           "max_run, status, current_stage, created_at, updated_at) VALUES ('" +
               id + "', '" + step + "', 'step1_default', 'ds', 'USA', 1, 'TOP3000', 'EQUITY', "
               "'SUBINDUSTRY', 'scope', 'consume', 1, 10, '" + status + "', 'running stage', '" +
               created_at + "', '" + created_at + "')");
}

// The id also makes the expression unique: e1 gives rank(xe1) with hash he1. Pass the id of a run
// added before, and use sequence_no for the order within it.
inline void add_expression(storage::Connection& db, const std::string& id,
                           const std::string& run_id, int sequence_no,
                           const std::string& status) {
  exec(db, "INSERT INTO step_run_expressions (id, run_id, scope_hash, expression, expression_hash, "
           "sequence_no, status, created_at, updated_at) VALUES ('" +
               id + "', '" + run_id + "', 'scope', 'rank(x" + id + ")', 'h" + id + "', " +
               std::to_string(sequence_no) + ", '" + status +
               "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
}

}  // namespace signalyard::testing
