// The settings of the stage-1 generator, carried in the stage-1 run request (flow_requests.h)
// and read by the generator (step1/default_generator.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json/record.h"

namespace signalyard::app_service {

// Field names are the request's JSON keys. The default generator reads only
// `includeDecayOutput` and `decay`; the rest is carried unchanged.
struct Step1GeneratorConfig {
  std::int32_t backfillDays = 120;
  std::int32_t winsorizeStd = 4;
  std::vector<std::int32_t> tsWindows;
  std::vector<std::string> basicOps;
  std::vector<std::string> tsOps;
  std::vector<std::string> vecOps;
  std::vector<std::string> groupOps;
  bool includeGroupOps = false;
  bool includeDecayOutput = false;
  std::int32_t decay = 5;

  friend bool operator==(const Step1GeneratorConfig&, const Step1GeneratorConfig&) = default;
};
// Every key is required: the request's default applies to the whole record only.
inline auto json_record(common::json::Tag<Step1GeneratorConfig>) {
  namespace json = common::json;
  using R = Step1GeneratorConfig;
  return json::record<R>(
      "Step1GeneratorConfig", json::field("backfillDays", &R::backfillDays),
      json::field("winsorizeStd", &R::winsorizeStd), json::field("tsWindows", &R::tsWindows),
      json::field("basicOps", &R::basicOps), json::field("tsOps", &R::tsOps),
      json::field("vecOps", &R::vecOps), json::field("groupOps", &R::groupOps),
      json::field("includeGroupOps", &R::includeGroupOps),
      json::field("includeDecayOutput", &R::includeDecayOutput), json::field("decay", &R::decay));
}

// The configuration used when a request gives none.
inline Step1GeneratorConfig default_step1_generator_config() {
  Step1GeneratorConfig c;
  c.backfillDays = 120;
  c.winsorizeStd = 4;
  c.tsWindows = {5, 22, 66, 120, 240};
  c.basicOps = {
      "log",  "sqrt",    "reverse",   "rank",     "zscore", "normalize", "abs",
      "sign", "inverse", "winsorize", "quantile", "scale",  "densify",   "days_from_last_change"};
  c.tsOps = {"ts_rank",    "ts_zscore",   "ts_delta",      "ts_sum",
             "ts_mean",    "ts_quantile", "ts_count_nans", "ts_decay_linear",
             "ts_arg_min", "ts_arg_max",  "ts_product",    "ts_delay",
             "ts_av_diff", "ts_scale",    "ts_std_dev",    "ts_backfill"};
  c.vecOps = {"vec_avg", "vec_sum"};
  c.groupOps = {"group_neutralize", "group_rank", "group_scale", "group_zscore"};
  c.includeGroupOps = false;
  c.includeDecayOutput = false;
  c.decay = 5;
  return c;
}

}  // namespace signalyard::app_service
