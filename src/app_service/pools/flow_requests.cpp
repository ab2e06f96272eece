/*
 * Turns the JSON a page sends into typed stage requests, checks their content, and derives the
 * hash that names a consumption scope. Reading and validating are separate steps: a reader rejects
 * a value of the wrong shape with an error result, while blank texts or a zero run limit surface
 * only when the stage's validate function is called on the record. The functions keep no state
 * between calls.
 */
#include "app_service/pools/flow_requests.h"

#include <fmt/format.h>

#include "common/expression_hash.h"
#include "common/json/reader.h"
#include "common/unicode.h"

namespace signalyard::app_service {
namespace {

// Reads a record of a request from an object only; the array form the reader would also take
// is not what the page sends.
template <class T>
common::Result<T> read_object(const nlohmann::json& value, std::string_view record_name) {
  if (!value.is_object()) {
    return tl::unexpected(json::invalid_type(value, fmt::format("struct {}", record_name)));
  }
  return json::read_value<T>(value);
}

// Trims only for the test; the request keeps its text as sent, surrounding white space included.
bool is_blank(std::string_view text) { return common::trim_white_space(text).empty(); }

// The six checks every stage runs, in this order; the texts carry the stage's name.
template <class Request>
std::optional<std::string> validate_request(std::string_view stage, const Request& request) {
  // The array order decides which problem is reported, since the first blank text ends the check:
  // a step2 request with a blank region and max_run 0 yields "step2 region 不能为空" and nothing about
  // max_run.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {request.strategy_id, "strategy_id"},
      {request.region, "region"},
      {request.universe, "universe"},
      {request.instrument_type, "instrument_type"},
      {request.neutralization, "neutralization"},
  };
  for (const auto& [value, name] : texts) {
    if (is_blank(value)) return fmt::format("{} {} 不能为空", stage, name);
  }
  if (request.max_run == 0) return fmt::format("{} max_run 必须大于 0", stage);
  return std::nullopt;
}

}  // namespace

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::kStep1:
      return "step1";
    case Stage::kStep2:
      return "step2";
    case Stage::kStep3:
      return "step3";
  }
  // Reached only by a value outside the enumerators, which then counts as step1.
  return "step1";
}

Step2SeedQuery default_step2_seed_query() { return Step2SeedQuery{}; }

common::Result<Step1GeneratorConfig> read_step1_generator_config(const nlohmann::json& value) {
  return read_object<Step1GeneratorConfig>(value, "Step1GeneratorConfig");
}
common::Result<Step2SeedQuery> read_step2_seed_query(const nlohmann::json& value) {
  return read_object<Step2SeedQuery>(value, "Step2SeedQuery");
}
common::Result<Step3SeedQuery> read_step3_seed_query(const nlohmann::json& value) {
  return read_object<Step3SeedQuery>(value, "Step3SeedQuery");
}

common::Result<Step1FlowRequest> read_step1_flow_request(const nlohmann::json& value) {
  return read_object<Step1FlowRequest>(value, "Step1FlowRequest");
}
common::Result<Step2FlowRequest> read_step2_flow_request(const nlohmann::json& value) {
  return read_object<Step2FlowRequest>(value, "Step2FlowRequest");
}
common::Result<Step3FlowRequest> read_step3_flow_request(const nlohmann::json& value) {
  return read_object<Step3FlowRequest>(value, "Step3FlowRequest");
}

std::optional<std::string> validate_step1_request(const Step1FlowRequest& request) {
  return validate_request("step1", request);
}
std::optional<std::string> validate_step2_request(const Step2FlowRequest& request) {
  return validate_request("step2", request);
}
std::optional<std::string> validate_step3_request(const Step3FlowRequest& request) {
  return validate_request("step3", request);
}

// The hash depends on the exact text, so changing the order, separator or stage name gives
// existing scopes new hashes.
std::string build_consumption_scope_hash(Stage stage, const RunScope& scope) {
  std::string text;
  if (stage == Stage::kStep1) {
    text = fmt::format("step1:{}:{}:{}:{}:{}:{}", scope.scope_key, scope.region, scope.delay,
                       scope.universe, scope.instrument_type, scope.neutralization);
  } else {
    // Region, delay, universe and instrument type do not enter here: two step2 scopes with equal
    // scope_key and neutralization share one hash even if their regions differ. The stage prefix
    // keeps step2 and step3 apart.
    text = fmt::format("{}:{}:{}", stage_name(stage), scope.scope_key, scope.neutralization);
  }
  return common::compute_expression_hash(text);
}

}  // namespace signalyard::app_service
