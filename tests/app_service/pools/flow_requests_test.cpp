/*
 * Checks the path of a run request for the three steps: JSON text is parsed, a reader turns it
 * into a request or a message naming the bad field, and a validator returns the first complaint or
 * none. Reading deals with types and missing keys, while validation deals with blank texts and a
 * zero run limit. The last test covers the hash that identifies a run scope, including which
 * values affect it.
 */
#include "app_service/pools/flow_requests.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace signalyard::app_service {
namespace {

// Members without braces, ending in a comma, so step1() must be given at least one more member or
// the text won't parse. maxRun is left out because the cases set it themselves.
constexpr const char* kStep1Base =
    R"("strategyId":"step1_default","datasetId":"","region":"USA","delay":1,)"
    R"("universe":"TOP3000","instrumentType":"EQUITY","neutralization":"SUBINDUSTRY",)";

std::string step1(const std::string& rest) { return std::string("{") + kStep1Base + rest + "}"; }

// "ok" or the reader's message.
template <class R, class Reader>
std::string read_message(Reader reader, const std::string& text) {
  // The parser throws on malformed JSON, so the case texts must be well formed; the messages
  // compared come from the reader alone.
  auto read = reader(nlohmann::json::parse(text));
  return read ? "ok" : read.error().message();
}

TEST(FlowRequests, Step1ReadingTable) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string full_config =
      R"("step1Config":{"backfillDays":1,"winsorizeStd":2,"tsWindows":[3],"basicOps":[],)"
      R"("tsOps":[],"vecOps":[],"groupOps":[],"includeGroupOps":true,"includeDecayOutput":true,)"
      R"("decay":9})";
  // Leaving out decay, step1Config or search is allowed, but of these only search also accepts
  // null. Numbers are judged by how they are written: 5.0 is refused as an i32 although it is
  // whole. The array given for step1Config has ten values of fitting kinds, as many as the object
  // has members, and is still refused, so values are never matched by position. With several keys
  // missing, the message names strategyId.
  const Case cases[] = {
      {step1(R"("maxRun":5)"), "ok"},
      {step1(R"("maxRun":5,"decay":null)"), "decay: invalid type: null, expected i32"},
      {step1(R"("maxRun":5,"decay":"5")"), "decay: invalid type: string \"5\", expected i32"},
      {step1(R"("maxRun":5,"decay":5.5)"),
       "decay: invalid type: floating point `5.5`, expected i32"},
      {step1(R"("maxRun":5,"decay":5.0)"),
       "decay: invalid type: floating point `5.0`, expected i32"},
      {step1(R"("maxRun":-1)"), "maxRun: invalid value: integer `-1`, expected u64"},
      {step1(R"("maxRun":5,"step1Config":{})"), "step1Config: missing field `backfillDays`"},
      {step1(R"("maxRun":5,"step1Config":null)"),
       "step1Config: invalid type: null, expected struct Step1GeneratorConfig"},
      {step1(R"("maxRun":5,"step1Config":[120,4,[],[],[],[],[],false,false,5])"),
       "step1Config: invalid type: sequence, expected struct Step1GeneratorConfig"},
      {step1(R"("maxRun":5,"search":null)"), "ok"},
      {step1(R"("maxRun":5,)" + full_config), "ok"},
      {R"({"datasetId":"x"})", "missing field `strategyId`"},
      {"{}", "missing field `strategyId`"},
      {"[]", "invalid type: sequence, expected struct Step1FlowRequest"},
      {"null", "invalid type: null, expected struct Step1FlowRequest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_message<Step1FlowRequest>(read_step1_flow_request, c.text), c.message) << c.text;
  }
}

TEST(FlowRequests, Step1DefaultsAndUntouchedValues) {
  auto plain = read_step1_flow_request(nlohmann::json::parse(step1(R"("maxRun":5)")));
  ASSERT_TRUE(plain);
  // The decay that an absent key gets, separate from the one inside step1Config.
  EXPECT_EQ(plain->decay, 5);
  EXPECT_EQ(plain->search, std::nullopt);
  EXPECT_EQ(plain->step1_config, default_step1_generator_config());
  EXPECT_EQ(plain->step1_config.tsWindows.size(), 5u);

  // Keys the page adds are skipped without effect; "" stays a text, not none.
  auto page = read_step1_flow_request(nlohmann::json::parse(step1(
      R"("maxRun":5,"search":"","generationMode":"custom","customTemplateConfig":{"a":[1]})")));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->search, std::optional<std::string>(""));

  // Only includeDecayOutput is missing. A step1Config that is present must be complete; its gaps
  // aren't filled from the default configuration, unlike those of seedQuery.
  auto config = read_step1_flow_request(nlohmann::json::parse(
      step1(R"("maxRun":5,"step1Config":{"backfillDays":1,"winsorizeStd":2,"tsWindows":[3],)"
            R"("basicOps":[],"tsOps":[],"vecOps":[],"groupOps":[],"includeGroupOps":true,)"
            R"("decay":9})")));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "step1Config: missing field `includeDecayOutput`");
}

TEST(FlowRequests, SeedQueriesTakeTheirStageDefaultsFieldByField) {
  // Left without its closing brace so that each use can append a seedQuery; every tail has to
  // supply the brace.
  const std::string base =
      R"({"strategyId":"step2_default","datasetId":"d","region":"USA","delay":1,)"
      R"("universe":"TOP3000","instrumentType":"EQUITY","neutralization":"N","maxRun":3,"decay":4)";
  auto absent = read_step2_flow_request(nlohmann::json::parse(base + "}"));
  auto empty = read_step2_flow_request(nlohmann::json::parse(base + R"(,"seedQuery":{}})"));
  // Spells out the step2 defaults in full, so it must equal the query obtained from an absent key
  // and from an empty object. A null dateCreatedGte reads the same as a missing one.
  auto written = read_step2_flow_request(nlohmann::json::parse(
      base + R"(,"seedQuery":{"tags":["analyst4_usa_1step","analyst4_USA_step1"],)"
             R"("region":"USA","universe":"TOP3000","delay":1,"instrumentType":"EQUITY",)"
             R"("status":"UNSUBMITTED","dateCreatedGte":null,"sharpeThreshold":0.75,)"
             R"("fitnessThreshold":0.5,"minLongCount":100,"minShortCount":100}})"));
  ASSERT_TRUE(absent && empty && written);
  EXPECT_EQ(absent->seed_query, default_step2_seed_query());
  EXPECT_EQ(empty->seed_query, absent->seed_query);
  EXPECT_EQ(written->seed_query, absent->seed_query);

  // The base still carries the strategy id step2_default, which the step3 reader accepts: reading
  // doesn't check whether an id is known. The threshold 1 is written as an integer and read as
  // 1.0, and a negative count is passed on unchanged.
  auto page = read_step3_flow_request(nlohmann::json::parse(
      std::string(base) + R"(,"seedQuery":{"sharpeThreshold":1,"fitnessThreshold":0.2,)"
                          R"("minLongCount":-5,"minShortCount":7}})"));
  ASSERT_TRUE(page);
  // Starts from the step3 defaults, so fields that the JSON doesn't mention, such as the tags, are
  // compared as well.
  Step3SeedQuery expected;
  expected.sharpe_threshold = 1.0;
  expected.fitness_threshold = 0.2;
  expected.min_long_count = -5;
  expected.min_short_count = 7;
  EXPECT_EQ(page->seed_query, expected);
  EXPECT_EQ(page->seed_query.tags[0], "analyst4_usa_2step");

  // The key may be absent or hold an object, but null and an array are refused, and so is a
  // fraction where a count is expected.
  const char* failing[] = {R"(,"seedQuery":null})", R"(,"seedQuery":{"minLongCount":1.5}})",
                           R"(,"seedQuery":[]})"};
  for (const char* tail : failing) {
    EXPECT_FALSE(read_step2_flow_request(nlohmann::json::parse(base + tail))) << tail;
  }
}

TEST(FlowRequests, ValidationTestsTrimmedCopiesInOrder) {
  struct Case {
    const char* field;
    std::string value;
    std::uint64_t max_run;
    std::optional<std::string> text;
  };
  // An empty text means the request is valid. The blanks include U+3000 and U+00A0, so trimming
  // that knew only ASCII spaces would let them through. Spaces around a real value are accepted,
  // and so is an empty datasetId. A maxRun of 0 passes the reader, being a valid u64, and is
  // refused only here.
  const Case cases[] = {
      {"strategyId", "   ", 1, "step1 strategy_id 不能为空"},
      {"strategyId", "\u3000", 1, "step1 strategy_id 不能为空"},
      {"strategyId", " step1_default ", 1, std::nullopt},
      {"region", "", 1, "step1 region 不能为空"},
      {"universe", "\t", 1, "step1 universe 不能为空"},
      {"instrumentType", "\u00a0", 1, "step1 instrument_type 不能为空"},
      {"neutralization", "", 1, "step1 neutralization 不能为空"},
      {"datasetId", "", 1, std::nullopt},
      {"datasetId", "", 0, "step1 max_run 必须大于 0"},
      {"datasetId", "", 2000, std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts from a valid request and replaces one field and the run limit, so a complaint can
    // only come from those.
    auto json = nlohmann::json::parse(step1(R"("maxRun":1)"));
    json[c.field] = c.value;
    json["maxRun"] = c.max_run;
    auto request = read_step1_flow_request(json);
    ASSERT_TRUE(request);
    EXPECT_EQ(validate_step1_request(*request), c.text) << c.field << " [" << c.value << "]";
  }

  Step1FlowRequest both;  // region and universe empty: only the first text
  both.strategy_id = "s";
  both.max_run = 1;
  EXPECT_EQ(validate_step1_request(both), "step1 region 不能为空");

  Step2FlowRequest stage2;
  stage2.strategy_id = stage2.region = stage2.universe = stage2.instrument_type = "x";
  stage2.neutralization = "n";
  // max_run was never set, so its initial value is zero and a request built in code must set it
  // explicitly.
  EXPECT_EQ(validate_step2_request(stage2), "step2 max_run 必须大于 0");
  Step3FlowRequest stage3;
  stage3.strategy_id = stage3.region = stage3.universe = stage3.instrument_type = "x";
  stage3.max_run = 1;
  // The steps share the wording of their messages and differ in the prefix, here with only
  // neutralization left empty.
  EXPECT_EQ(validate_step3_request(stage3), "step3 neutralization 不能为空");
}

TEST(FlowRequests, ConsumptionScopeHash) {
  RunScope scope{"step1_default", "analyst4", "USA",         1,
                 "TOP3000",       "EQUITY",   "SUBINDUSTRY", "analyst4"};
  // Compared with a literal, so any change to the hashed values, their order or their joining
  // shows up here.
  EXPECT_EQ(build_consumption_scope_hash(Stage::kStep1, scope), "34a1325fbe0902f0");
  RunScope spaced = scope;
  spaced.region = "U SA";  // white space inside a value drops out of the hash
  EXPECT_EQ(build_consumption_scope_hash(Stage::kStep1, spaced), "34a1325fbe0902f0");
  RunScope other = scope;
  other.neutralization = "MARKET";
  EXPECT_NE(build_consumption_scope_hash(Stage::kStep1, other), "34a1325fbe0902f0");

  // Stages 2 and 3: only the pool key and the neutralization count.
  RunScope seed = scope;
  // The eighth value of the scope, which was "analyst4" until now.
  seed.scope_key = "step2:k";
  RunScope seed_other_region = seed;
  seed_other_region.region = "CHN";
  // A different region doesn't change the step2 hash.
  EXPECT_EQ(build_consumption_scope_hash(Stage::kStep2, seed),
            build_consumption_scope_hash(Stage::kStep2, seed_other_region));
  // The step itself goes into the hash: the same scope gives different results for step2 and
  // step3.
  EXPECT_NE(build_consumption_scope_hash(Stage::kStep2, seed),
            build_consumption_scope_hash(Stage::kStep3, seed));
}

}  // namespace
}  // namespace signalyard::app_service
