// The stage-1 pool builder: the pool of a data set's fields through the stage-1 generator,
// reused while the workspace holds it, with its progress events.
//
//   auto context = new_step1_pool_context(client, pinned_storage);
//   auto pool = build_step1_expression_pool(context, request, reporter, {.stop = stop});
//
// The pool key is the normalized data-set id alone: every request for one data set shares the
// pool, whatever its other settings. A marker in app_meta names the generator version that
// made the stored stage-1 pools; the first build after a version change deletes them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app_service/pools/expression_pool.h"
#include "app_service/pools/flow_requests.h"
#include "common/error.h"
#include "common/json/record.h"
#include "storage/storage_paths.h"
#include "wqb/client/discovery.h"
#include "wqb/session/client.h"

namespace signalyard::app_service::step1 {

namespace json = common::json;

inline constexpr std::string_view kGeneratorVersionKey = "step1_expression_generator_version";
inline constexpr std::string_view kGeneratorVersion = "step1-gen-v2026-05-08";

struct Step1PoolContext {
  wqb::session::BrainClientContext client;
  storage::StoragePaths storage;
};

Step1PoolContext new_step1_pool_context(wqb::session::BrainClientContext client,
                                        const storage::StoragePaths& storage);

// The simulation settings of a stage-1 run, copied from the request (its own `decay`, not the
// generator configuration's).
struct Step1SimulationTemplate {
  std::string instrument_type;
  std::string region;
  std::string universe;
  std::int32_t delay = 0;
  std::string neutralization;
  std::int32_t decay = 0;
};
inline auto json_record(json::Tag<Step1SimulationTemplate>) {
  using R = Step1SimulationTemplate;
  return json::record<R>(
      "Step1SimulationTemplate", json::field("instrumentType", &R::instrument_type),
      json::field("region", &R::region), json::field("universe", &R::universe),
      json::field("delay", &R::delay), json::field("neutralization", &R::neutralization),
      json::field("decay", &R::decay));
}

struct PreparedStep1Pool {
  RunScope run_scope;
  wqb::client::DataFieldQuery data_field_query;  // of the first page
  Step1SimulationTemplate simulation_template;
  std::vector<RunnableExpression> runnable_expressions;  // ascending sequence_no
  std::uint64_t total_field_count = 0;                   // 0 when reused
  std::uint64_t matrix_field_count = 0;                  // 0 when reused
  std::uint64_t vector_field_count = 0;                  // 0 when reused
  std::uint64_t total_expression_count = 0;
  bool reused_expression_pool = false;
};

struct Step1BuildOptions {
  // Ends the data-field fetch between pages and aborts a request in flight.
  std::stop_token stop;
  // The pause between data-field pages; the fetch's default when empty.
  wqb::client::Sleeper sleep;
  // Where the fields come from instead of the platform (benchmarks feed them from memory);
  // wqb::client::fetch_data_fields when empty.
  std::function<common::Result<std::vector<wqb::client::DataFieldDto>>(
      const wqb::client::DataFieldSelection&, const wqb::client::DataFieldPageObserver&)>
      fetch_fields;
};

// Errors are single texts for the page: the strategy lookup's "未知的 step1 生成策略: {id}"
// (checked before anything else: no event, no table, no BRAIN call), the database's, "获取
// step1 字段池失败: {fetch error}", "当前查询条件下未获取到任何数据字段，无法生成 step1 表达式",
// "表达式池存在性检查命中，但读取结果为空，请检查本地 expressions 表" and the generator's.
// REQUIRES: the request passed validate_step1_request.
common::Result<PreparedStep1Pool> build_step1_expression_pool(
    const Step1PoolContext& context, const Step1FlowRequest& request,
    const std::optional<PoolProgressReporter>& progress, const Step1BuildOptions& options = {});

// Rows the version change deletes per transaction: a few tens of milliseconds of write lock.
inline constexpr std::uint64_t kGeneratorVersionDeleteChunkRows = 10'000;

// The version check on its own: when the stored marker differs from the current version, it
// deletes every stage-1 pool (all data sets) in immediate transactions of at most `chunk_rows`
// rows, each of which re-reads the marker first; the last one also writes the marker. Builds
// that meet the change together share the deletion. Returns the number of rows this call
// deleted.
common::Result<std::uint64_t> ensure_step1_generator_version(
    const storage::StoragePaths& storage,
    std::uint64_t chunk_rows = kGeneratorVersionDeleteChunkRows);

}  // namespace signalyard::app_service::step1
