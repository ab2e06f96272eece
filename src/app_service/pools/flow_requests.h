// The run requests of the three stage flows, as the prepare and start commands of each stage
// read them from their argument `request`, their defaults and their checks, and the run scope
// that a pool builder hands back.
//
//   auto request = read_step1_flow_request(args["request"]);   // objects only, strict
//   if (auto text = validate_step1_request(*request)) return *text;  // trimmed copies checked
//
// Values are used exactly as read: validation looks at trimmed copies but changes nothing.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_service/pools/step1_generator_config.h"
#include "common/error.h"
#include "common/json/record.h"

namespace signalyard::app_service {

namespace json = common::json;

// Which stage a request, a pool or a run belongs to.
enum class Stage { kStep1, kStep2, kStep3 };

// "step1", "step2", "step3".
std::string_view stage_name(Stage stage);

// The seed filter settings of stages 2 and 3, read into the stage's own type (below), whose
// default-constructed value holds that stage's defaults: every key may be absent and then
// keeps its default.
struct SeedQuery {
  std::vector<std::string> tags;
  std::string region = "USA";
  std::string universe = "TOP3000";
  std::int32_t delay = 1;
  std::string instrument_type = "EQUITY";
  std::string status = "UNSUBMITTED";
  std::optional<std::string> date_created_gte;
  std::optional<std::string> date_created_lt;
  double sharpe_threshold = 0;
  double fitness_threshold = 0;
  std::int64_t min_long_count = 100;
  std::int64_t min_short_count = 100;

  friend bool operator==(const SeedQuery&, const SeedQuery&) = default;
};

struct Step2SeedQuery : SeedQuery {
  Step2SeedQuery() {
    tags = {"analyst4_usa_1step", "analyst4_USA_step1"};
    sharpe_threshold = 0.75;
    fitness_threshold = 0.5;
  }
};

struct Step3SeedQuery : SeedQuery {
  Step3SeedQuery() {
    tags = {"analyst4_usa_2step", "analyst4_USA_step2"};
    sharpe_threshold = 1.0;
    fitness_threshold = 0.75;
  }
};

Step2SeedQuery default_step2_seed_query();

template <class Q>
auto seed_query_record(std::string_view name) {
  using R = Q;
  return json::record<R>(name, json::field("tags", &R::tags).or_default(),
                         json::field("region", &R::region).or_default(),
                         json::field("universe", &R::universe).or_default(),
                         json::field("delay", &R::delay).or_default(),
                         json::field("instrumentType", &R::instrument_type).or_default(),
                         json::field("status", &R::status).or_default(),
                         json::field("dateCreatedGte", &R::date_created_gte),
                         json::field("dateCreatedLt", &R::date_created_lt),
                         json::field("sharpeThreshold", &R::sharpe_threshold).or_default(),
                         json::field("fitnessThreshold", &R::fitness_threshold).or_default(),
                         json::field("minLongCount", &R::min_long_count).or_default(),
                         json::field("minShortCount", &R::min_short_count).or_default());
}
inline auto json_record(json::Tag<Step2SeedQuery>) {
  return seed_query_record<Step2SeedQuery>("Step2SeedQuery");
}
inline auto json_record(json::Tag<Step3SeedQuery>) {
  return seed_query_record<Step3SeedQuery>("Step3SeedQuery");
}

// Nested records of a request are read as objects only, like the request itself.
common::Result<Step1GeneratorConfig> read_step1_generator_config(const nlohmann::json& value);
common::Result<Step2SeedQuery> read_step2_seed_query(const nlohmann::json& value);
common::Result<Step3SeedQuery> read_step3_seed_query(const nlohmann::json& value);

// The eight fields every stage request starts with.
struct FlowRequestFields {
  std::string strategy_id;
  std::string dataset_id;
  std::string region;
  std::int32_t delay = 0;
  std::string universe;
  std::string instrument_type;
  std::string neutralization;
  std::uint64_t max_run = 0;
};

// The table of a stage request: the eight common fields, then the stage's own.
template <class R, class... StageFields>
auto flow_request_record(std::string_view name, StageFields... stage_fields) {
  return json::record<R>(
      name, json::field("strategyId", &R::strategy_id), json::field("datasetId", &R::dataset_id),
      json::field("region", &R::region), json::field("delay", &R::delay),
      json::field("universe", &R::universe), json::field("instrumentType", &R::instrument_type),
      json::field("neutralization", &R::neutralization), json::field("maxRun", &R::max_run),
      stage_fields...);
}

// The stage-1 request. An absent `decay` is 5 and an absent `step1Config` the default
// generator configuration; null fails for both.
struct Step1FlowRequest : FlowRequestFields {
  std::optional<std::string> search;
  std::int32_t decay = 5;
  Step1GeneratorConfig step1_config = default_step1_generator_config();
};
inline auto json_record(json::Tag<Step1FlowRequest>) {
  using R = Step1FlowRequest;
  return flow_request_record<R>("Step1FlowRequest", json::field("search", &R::search),
                                json::field("decay", &R::decay).or_default(),
                                json::field("step1Config", &R::step1_config)
                                    .or_default()
                                    .read_with(read_step1_generator_config));
}

// The stage-2 and stage-3 requests: the common fields and the stage's seed query (absent: the
// stage's default).
template <class SeedQuery>
struct SeedFlowRequest : FlowRequestFields {
  SeedQuery seed_query;
};
using Step2FlowRequest = SeedFlowRequest<Step2SeedQuery>;
using Step3FlowRequest = SeedFlowRequest<Step3SeedQuery>;

template <class R, class Reader>
auto seed_flow_request_record(std::string_view name, Reader read_seed_query) {
  return flow_request_record<R>(
      name, json::field("seedQuery", &R::seed_query).or_default().read_with(read_seed_query));
}
inline auto json_record(json::Tag<Step2FlowRequest>) {
  return seed_flow_request_record<Step2FlowRequest>("Step2FlowRequest", read_step2_seed_query);
}
inline auto json_record(json::Tag<Step3FlowRequest>) {
  return seed_flow_request_record<Step3FlowRequest>("Step3FlowRequest", read_step3_seed_query);
}

// The readers of the argument `request`: a JSON object read by the strict reading rules (the
// array form is refused). The error message is the reader's ("missing field `strategyId`").
common::Result<Step1FlowRequest> read_step1_flow_request(const nlohmann::json& value);
common::Result<Step2FlowRequest> read_step2_flow_request(const nlohmann::json& value);
common::Result<Step3FlowRequest> read_step3_flow_request(const nlohmann::json& value);

// The checks both commands of a stage run: none (passes) or the text of the first failing
// check ("step1 region 不能为空", ..., "step1 max_run 必须大于 0").
std::optional<std::string> validate_step1_request(const Step1FlowRequest& request);
std::optional<std::string> validate_step2_request(const Step2FlowRequest& request);
std::optional<std::string> validate_step3_request(const Step3FlowRequest& request);

// Where a prepared or started run belongs.
struct RunScope {
  std::string strategy_id;
  std::string dataset_id;  // normalized
  std::string region;
  std::int32_t delay = 0;
  std::string universe;
  std::string instrument_type;
  std::string neutralization;
  std::string scope_key;  // the pool's scope key

  friend bool operator==(const RunScope&, const RunScope&) = default;
};
inline auto json_record(json::Tag<RunScope>) {
  using R = RunScope;
  return json::record<R>(
      "RunScope", json::field("strategyId", &R::strategy_id),
      json::field("datasetId", &R::dataset_id), json::field("region", &R::region),
      json::field("delay", &R::delay), json::field("universe", &R::universe),
      json::field("instrumentType", &R::instrument_type),
      json::field("neutralization", &R::neutralization), json::field("scopeKey", &R::scope_key));
}

// The expression hash of the stage's consumption-scope text: "step1:{scope key}:{region}:
// {delay}:{universe}:{instrument type}:{neutralization}" for stage 1, "step2:{scope key}:
// {neutralization}" and "step3:..." for the others. Texts are written unchanged.
std::string build_consumption_scope_hash(Stage stage, const RunScope& scope);

}  // namespace signalyard::app_service
