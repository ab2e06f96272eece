// Workspace rows for activation and exit tests.
#pragma once

#include <string>

#include "storage/test_support.h"

namespace signalyard::testing {

// The id also feeds dataset_id and neutralization, so "r1" gives 'ds-r1' and 'neut-r1' and two
// runs never share those columns. Scope hashes, region and universe are the same for each run.
inline void insert_run(storage::Connection& db, const std::string& id, const std::string& status,
                       const std::string& created_at, const std::string& step = "step1") {
  // The five totals and the cursor start at 99 whatever expressions the run has, so a total that
  // still reads 99 was not recounted. ?4 fills both created_at and updated_at.
  auto stmt = must(db.prepare(
      "INSERT INTO step_runs (id, step_name, strategy_id, dataset_id, region, delay, universe, "
      "instrument_type, neutralization, scope_hash, consumption_scope_hash, n_jobs, max_run, "
      "status, current_stage, total_scheduled, total_running, total_completed, total_invalid, "
      "total_submit_retry, cursor, created_at, updated_at) VALUES (?1, ?2, 'strategy', "
      "'ds-' || ?1, 'USA', 1, 'TOP3000', 'EQUITY', 'neut-' || ?1, 'scope', 'cscope', 1, 10, ?3, "
      "'working', 99, 99, 99, 99, 99, 99, ?4, ?4)"));
  // Values bind by position to ?1 to ?4, an order that differs from the function's parameters:
  // step comes before status here.
  must(stmt.bind_all(id, step, status, created_at));
  must(stmt.run());
}

inline void insert_expression(storage::Connection& db, const std::string& id,
                              const std::string& run_id, int sequence_no,
                              const std::string& status) {
  // Both timestamps hold the word 'old', so a rewritten updated_at is easy to tell apart.
  auto stmt = must(db.prepare(
      "INSERT INTO step_run_expressions (id, run_id, scope_hash, expression, expression_hash, "
      "sequence_no, status, simulation_id, failure_reason, created_at, updated_at) VALUES "
      "(?1, ?2, 'scope', 'rank(x)', 'h', ?3, ?4, 'sim-' || ?1, 'why', 'old', 'old')"));
  must(stmt.bind_all(id, run_id, sequence_no, status));
  must(stmt.run());
}

}  // namespace signalyard::testing
