// Creating a run from a prepared expression pool.
//
//   NewStepRun run{.id_prefix = "step1-run", .step_name = "step1", ...};
//   auto started = create_step_run(state.storage, std::move(run), max_concurrent);
//   if (!started) return started.error().message();        // the text for the page
//   start the loop through the RunRegistry, then answer write_run_start_result(*started).
//
// Creation drops the pool's expressions that a live or stopped run of the same consumption
// scope holds and those already in the local library with the same settings and data set,
// shuffles the rest under a seed from the clock, keeps max_run of them, and writes the run
// and its expressions in one immediate transaction, inside which the choice and the limit are
// checked again.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_service/stage_runner/run_records.h"
#include "common/error.h"
#include "common/time.h"
#include "storage/sqlite.h"
#include "storage/storage_paths.h"

namespace signalyard::app_service::stage_runner {

struct NewStepRun {
  std::string id_prefix;  // "step1-run", "step2-run", "step3-run"
  std::string step_name;  // "step1", "step2", "step3"
  std::string strategy_id;
  std::string dataset_id;
  std::string region;
  std::string universe;
  std::string instrument_type;
  std::string neutralization;
  std::string scope_hash;
  std::string consumption_scope_hash;
  std::string status = std::string(run_status::kQueued);
  // A stage text, not a status: the word the page shows until the loop writes its first stage.
  std::optional<std::string> current_stage = std::string("dispatching");
  std::int64_t n_jobs = 1;
  std::int64_t max_run = 0;
  std::int64_t total_generated = 0;
  std::int32_t delay = 1;
  bool reused_expression_pool = false;
};

struct PoolExpression {
  std::string expression;
  std::string expression_hash;
  std::int64_t sequence_no = 0;
  std::int32_t decay = 0;

  friend bool operator==(const PoolExpression&, const PoolExpression&) = default;
};

struct RunStartResult {
  std::string mode;  // "fresh" or "resumed"
  bool reused_expression_pool = false;
  StepRun task;
};

// {"mode", "reusedExpressionPool", "task"} in this order.
nlohmann::ordered_json write_run_start_result(const RunStartResult& result);

// The step's text for a pool with nothing left to run.
std::string no_new_expressions_message(std::string_view step_name);

// Expression hashes held by runs of the consumption scope in an open or stopped status.
common::Result<std::set<std::string>> load_consumed_expression_hashes(
    storage::Connection& db, std::string_view consumption_scope_hash);

// Expression hashes of local alphas with these settings whose tag starts with the data set id
// and an underscore.
common::Result<std::set<std::string>> load_existing_alpha_hashes(
    storage::Connection& db, std::string_view instrument_type, std::string_view region,
    std::string_view universe, std::int64_t delay, std::string_view neutralization,
    std::string_view dataset_id);

// SipHash-1-3 over the seed (16 bytes little-endian), the hash, 0xFF and the sequence number
// (8 bytes little-endian).
std::uint64_t run_candidate_sort_key(unsigned __int128 seed, const PoolExpression& candidate);

// The rows in neither set; two or more are ordered by their sort key under `seed` and cut to
// `max_run`.
std::vector<PoolExpression> select_run_candidates(const std::vector<PoolExpression>& pool,
                                                  const std::set<std::string>& consumed,
                                                  const std::set<std::string>& existing,
                                                  std::int64_t max_run, unsigned __int128 seed);

// Nanoseconds since the Unix epoch (0 before it).
unsigned __int128 clock_seed(const common::Clock& clock);

using RunLoader = std::function<common::Result<std::optional<StepRun>>(const storage::StoragePaths&,
                                                                       std::string_view)>;

// Creates the run (see the top of this file). Errors carry the text for the page: the limit
// text, the step's no-expressions text, the workspace's or the database's own. A failure to
// read the run back after the commit stops it (interrupted text) before it is returned, so
// no active run is left without a loop. `load` is a test seam for that read-back.
common::Result<RunStartResult> create_step_run(const storage::StoragePaths& paths, NewStepRun run,
                                               std::uint64_t max_concurrent,
                                               const common::Clock& clock = common::system_clock(),
                                               const RunLoader& load = {});

}  // namespace signalyard::app_service::stage_runner
