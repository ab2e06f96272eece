// The stage-2 and stage-3 pool builders: seed alphas picked out of the local `alphas` table,
// turned into the stage's expressions by its generator and stored as the pool of a key that
// names the run settings, the seed filter and a fingerprint of the seeds.
//
//   auto pool = build_step2_expression_pool(pinned_storage, request, reporter);
//
// While the library holds the same seeds the key stays the same and the stored pool is reused;
// a changed seed set gives a new key, and writing its pool prunes the pools that earlier seed
// sets left under the same base key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_service/pools/expression_generator.h"
#include "app_service/pools/expression_pool.h"
#include "app_service/pools/flow_requests.h"
#include "common/error.h"
#include "common/json/record.h"
#include "storage/sqlite.h"
#include "storage/storage_paths.h"

namespace signalyard::app_service {

// What selects the seeds: the request's own run settings, two tags derived from the data set
// and region, and seven values of the seed query (its tags and run settings are not used).
struct SeedFilter {
  std::string dataset_id;  // normalized
  std::string tag_a;       // "{dataset}_{lower region}_1step" (stage 3: "_2step")
  std::string tag_b;       // "{dataset}_{UPPER region}_step1" (stage 3: "_step2")
  std::string region;
  std::string universe;
  std::int32_t delay = 0;
  std::string instrument_type;
  std::string status;
  std::optional<std::string> date_created_gte;  // untrimmed
  std::optional<std::string> date_created_lt;   // untrimmed
  double sharpe_threshold = 0;
  double fitness_threshold = 0;
  std::int64_t min_long_count = 0;
  std::int64_t min_short_count = 0;
};

SeedFilter build_step2_seed_filter(const Step2FlowRequest& request);
SeedFilter build_step3_seed_filter(const Step3FlowRequest& request);

// The seed query: its text and its bound values in order.
struct SeedQuerySql {
  std::string sql;
  std::vector<std::variant<std::string, std::int64_t, double>> values;
};
SeedQuerySql build_seed_query(const SeedFilter& filter);

// One row of the seed query (alpha_id, expression, decay, tag). NULL in the first three
// columns, or a decay that is not a 32-bit integer, fails with the storage layer's error.
common::Result<GeneratorSeed> read_seed_alpha_row(const storage::Statement& row);

// "seed" and 16 hex digits of SipHash-1-3 (zero keys) over the seed count (u64 LE) and, per
// seed, its alpha id, 0xFF, its decay (i32 LE), its expression, 0xFF. The tag is left out.
std::string compute_seed_fingerprint(std::span<const GeneratorSeed> seeds);

// "step2:{dataset}:{region}:{universe}:{delay}:{instrument type}:{sharpe}:{fitness}:
// {min long}:{min short}:{date gte}:{date lt}", then ":" and the suffix when one is given.
// Thresholds in the query-float form (1.0 is "1"); an absent date is "none", a present one
// is written untrimmed.
std::string build_step2_scope_key(const Step2FlowRequest& request, const SeedFilter& filter,
                                  std::optional<std::string_view> suffix = std::nullopt);
std::string build_step3_scope_key(const Step3FlowRequest& request, const SeedFilter& filter,
                                  std::optional<std::string_view> suffix = std::nullopt);

struct SeedSimulationTemplate {
  std::string instrument_type;
  std::string region;
  std::string universe;
  std::int32_t delay = 0;
  std::string neutralization;
};
inline auto json_record(json::Tag<SeedSimulationTemplate>) {
  using R = SeedSimulationTemplate;
  return json::record<R>(
      "SeedSimulationTemplate", json::field("instrumentType", &R::instrument_type),
      json::field("region", &R::region), json::field("universe", &R::universe),
      json::field("delay", &R::delay), json::field("neutralization", &R::neutralization));
}

template <class Q>
SeedSimulationTemplate build_seed_simulation_template(const SeedFlowRequest<Q>& request) {
  return SeedSimulationTemplate{request.instrument_type, request.region, request.universe,
                                request.delay, request.neutralization};
}

struct PreparedSeedPool {
  RunScope run_scope;
  SeedSimulationTemplate simulation_template;
  std::vector<RunnableExpression> runnable_expressions;  // ascending sequence_no
  std::uint64_t total_seed_count = 0;
  std::uint64_t total_expression_count = 0;
  bool reused_expression_pool = false;
};

// Errors are single texts for the page: the strategy lookup's "未知的 step2 生成策略: {id}"
// (checked before anything else: no event, no table work), the database's, "当前筛选条件下未
// 找到可用于 step2 的 step1 alpha 表达式" and the generator's (stage 3 alike with its names).
// REQUIRES: the request passed its stage's validation.
common::Result<PreparedSeedPool> build_step2_expression_pool(
    const storage::StoragePaths& storage, const Step2FlowRequest& request,
    const std::optional<PoolProgressReporter>& progress);
common::Result<PreparedSeedPool> build_step3_expression_pool(
    const storage::StoragePaths& storage, const Step3FlowRequest& request,
    const std::optional<PoolProgressReporter>& progress);

}  // namespace signalyard::app_service
