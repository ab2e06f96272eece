// The standard stage run of the stage-runner tests, the runner host and the runner benchmark,
// and the expression pool it is made from. No test framework here: the host and the benchmark
// use it too.
//
//   must(insert_pool_expressions(db, "p1", {"rank(x)", "rank(y)"}));
//   create_step_run(paths, standard_step_run("p1", 2), limit);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app_service/stage_runner/run_creator.h"
#include "common/error.h"
#include "common/expression_hash.h"
#include "storage/sqlite.h"

namespace signalyard::testing {

// A run of `step` over the pool `scope` (consumption scope "c-" + scope): data set analyst4,
// USA / TOP3000 / EQUITY / SUBINDUSTRY, delay 1, `max_run` expressions, all of them generated.
inline app_service::stage_runner::NewStepRun standard_step_run(const std::string& scope,
                                                               std::int64_t max_run,
                                                               const std::string& step = "step1") {
  app_service::stage_runner::NewStepRun run;
  run.id_prefix = step + "-run";
  run.step_name = step;
  run.strategy_id = step + "_default";
  run.dataset_id = "analyst4";
  run.region = "USA";
  run.universe = "TOP3000";
  run.instrument_type = "EQUITY";
  run.neutralization = "SUBINDUSTRY";
  run.scope_hash = scope;
  run.consumption_scope_hash = "c-" + scope;
  run.max_run = max_run;
  run.total_generated = max_run;
  run.delay = 1;
  return run;
}

// Pool rows of `scope` for the expressions, with sequence numbers from 1 (strategy
// step1_default, data set analyst4).
inline common::Status insert_pool_expressions(storage::Connection& db, const std::string& scope,
                                              const std::vector<std::string>& expressions,
                                              int decay = 5) {
  auto stmt = db.prepare(
      "INSERT INTO expressions (expression_id, scope_hash, strategy_id, dataset_id, "
      "sequence_no, expression, expression_hash, decay, created_at) VALUES (?1 || ':' || ?2, "
      "?1, 'step1_default', 'analyst4', ?2, ?3, ?4, ?5, '2026-01-01T00:00:00Z')");
  if (!stmt) return tl::unexpected(stmt.error());
  std::int64_t seq = 1;
  for (const auto& e : expressions) {
    if (auto st = stmt->reset(); !st) return st;
    if (auto st = stmt->bind_all(scope, seq++, e, common::compute_expression_hash(e), decay); !st) {
      return st;
    }
    if (auto st = stmt->run(); !st) return st;
  }
  return {};
}

}  // namespace signalyard::testing
