/*
 * Checks the readers that turn simulation settings JSON into records, one for an alpha and one for
 * a simulation. An alpha can be read from text or from an already parsed JSON value, and the tests
 * run both paths on the same input to show where they agree and where they differ. Objects and
 * positional arrays are both accepted, with strict types per field. The simulation reader adds an
 * optional layer, because a JSON null is a valid answer there.
 */
#include "wqb/client/simulation_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace signalyard::wqb::client {
namespace {

using ::testing::HasSubstr;

// Holds a value for all 17 alpha fields, so a field the reader drops shows up as none in the
// comparison. The line breaks inside the raw string are part of the JSON and count as whitespace.
const std::string kFullSettings =
    R"({"instrumentType":"EQUITY","region":"USA","universe":"TOP3000","delay":1,"decay":-4,
        "neutralization":"SUBINDUSTRY","truncation":0.08,"pasteurization":"ON",
        "unitHandling":"VERIFY","nanHandling":"OFF","maxTrade":"OFF","maxPosition":"ON",
        "language":"FASTEXPR","visualization":true,"startDate":"2018-01-20",
        "endDate":"2023-01-20","testPeriod":"P2Y"})";

TEST(SimulationSettingsRecords, ReadEveryFieldInBothRecords) {
  auto alpha = read_alpha_settings_dto(kFullSettings);
  ASSERT_TRUE(alpha.has_value()) << alpha.error().message();
  const AlphaSettingsDto expected{
      "EQUITY", "USA", "TOP3000", 1,          -4,   "SUBINDUSTRY", 0.08,         "ON", "VERIFY",
      "OFF",    "OFF", "ON",      "FASTEXPR", true, "2018-01-20",  "2023-01-20", "P2Y"};
  EXPECT_EQ(*alpha, expected);
  // parse_value is dereferenced unchecked, which needs valid JSON; the text has already been read
  // successfully above.
  EXPECT_EQ(read_alpha_settings_value(*json::parse_value(kFullSettings)), expected);

  // The simulation's record has no testPeriod: it is skipped, whatever its value.
  const std::string with_object_period =
      R"({"region":"USA","testPeriod":{"a":[1]},"visualization":false})";
  auto simulation = read_simulation_settings_response(with_object_period);
  ASSERT_TRUE(simulation.has_value()) << simulation.error().message();
  SimulationSettingsResponseDto expected_simulation;
  expected_simulation.region = "USA";
  expected_simulation.visualization = false;
  // The result holds an optional record, so this equality also fails if the reader returned none.
  EXPECT_EQ(*simulation, expected_simulation);

  // Empty objects: every field none; null: none for a simulation, an error for an alpha.
  EXPECT_EQ(read_alpha_settings_dto(" {} "), AlphaSettingsDto{});
  EXPECT_EQ(read_simulation_settings_response("{}").value(), SimulationSettingsResponseDto{});
  EXPECT_EQ(read_simulation_settings_response(" null ").value(), std::nullopt);
  EXPECT_THAT(read_alpha_settings_dto("null").error().message(),
              HasSubstr("invalid type: null, expected struct AlphaSettingsDto"));
  EXPECT_THAT(
      read_simulation_settings_response("5").error().message(),
      HasSubstr("invalid type: integer `5`, expected struct SimulationSettingsResponseDto"));
}

TEST(SimulationSettingsRecords, FieldTypesAreStrict) {
  struct Case {
    std::string members;
    std::string error;  // empty: reads
  };
  // Members are tried one at a time, and an expected error starts with the field's JSON name. An
  // integer is accepted for truncation, but a float is refused for delay even when it is whole:
  // 1e2 is reported as 100.0. Key names are case-sensitive, so "Region" counts as an unknown key
  // and reads without error. A repeated key is an error even if its first value was null.
  const Case cases[] = {
      {R"("delay":1)", ""},
      {R"("delay":-1)", ""},
      {R"("delay":1.0)", "delay: invalid type: floating point `1.0`, expected i32"},
      {R"("delay":1e2)", "delay: invalid type: floating point `100.0`, expected i32"},
      {R"("delay":"1")", R"(delay: invalid type: string "1", expected i32)"},
      {R"("decay":2147483648)", "decay: invalid value: integer `2147483648`, expected i32"},
      {R"("decay":-2147483649)", "decay: invalid value: integer `-2147483649`, expected i32"},
      {R"("truncation":0)", ""},
      {R"("truncation":null)", ""},
      {R"("truncation":"0.08")", R"(truncation: invalid type: string "0.08", expected f64)"},
      {R"("visualization":null)", ""},
      {R"("visualization":"false")",
       R"(visualization: invalid type: string "false", expected a boolean)"},
      {R"("visualization":0)", "visualization: invalid type: integer `0`, expected a boolean"},
      {R"("maxTrade":"OFF")", ""},
      {R"("maxTrade":false)", "maxTrade: invalid type: boolean `false`, expected a string"},
      {R"("Region":"x")", ""},
      {R"("region":null,"region":"USA")", "duplicate field `region`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const std::string text = "{" + c.members + "}";
    auto from_text = read_alpha_settings_dto(text);
    auto from_value = read_alpha_settings_value(*json::parse_value(text));
    auto simulation = read_simulation_settings_response(text);
    if (c.error.empty()) {
      ASSERT_TRUE(from_text.has_value()) << from_text.error().message();
      ASSERT_TRUE(simulation.has_value()) << simulation.error().message();
      EXPECT_EQ(from_text, from_value);
      continue;
    }
    ASSERT_FALSE(from_text.has_value());
    ASSERT_FALSE(simulation.has_value());
    // Errors from text end with a position. A parsed value has no positions left, so its message
    // is compared below for exact equality with the bare error.
    EXPECT_THAT(from_text.error().message(), HasSubstr(c.error + " at line 1 column"));
    EXPECT_THAT(simulation.error().message(), HasSubstr(c.error + " at line 1 column"));
    // Parsing has already merged the repeated keys, so the value reader succeeds here and has no
    // error to ask for.
    if (c.error.starts_with("duplicate")) {
      EXPECT_EQ(from_value->region, "USA");  // a parsed value kept the last
    } else {
      EXPECT_EQ(from_value.error().message(), c.error);
    }
  }

  EXPECT_EQ(read_alpha_settings_dto(R"({"truncation":0})")->truncation, 0.0);
  EXPECT_EQ(read_alpha_settings_dto(R"({"Region":"x"})")->region, std::nullopt);
}

// An array is matched to the fields by position, so the element count must be exact and a null
// still takes up its place. The alpha's testPeriod comes last, which lets both records share the
// first 16 values.
TEST(SimulationSettingsRecords, PositionalForm) {
  // 17 values for an alpha (element 4 is delay), 16 for a simulation (element 14 is
  // visualization).
  const std::string values16 =
      R"("EQUITY","USA","TOP3000",3,4,"MARKET",0.5,"ON","VERIFY","ON",null,null,"FASTEXPR",true,)"
      R"("s","e")";
  auto alpha = read_alpha_settings_dto("[" + values16 + R"(,"P1Y"])");
  ASSERT_TRUE(alpha.has_value()) << alpha.error().message();
  EXPECT_EQ(alpha->delay, 3);
  EXPECT_EQ(alpha->decay, 4);
  EXPECT_EQ(alpha->max_trade, std::nullopt);
  EXPECT_EQ(alpha->test_period, "P1Y");
  auto simulation = read_simulation_settings_response("[" + values16 + "]");
  ASSERT_TRUE(simulation.has_value()) << simulation.error().message();
  EXPECT_EQ((*simulation)->visualization, true);
  EXPECT_EQ((*simulation)->end_date, "e");

  // Too few elements are reported with the count found, here 16 where 17 are needed.
  EXPECT_THAT(read_alpha_settings_dto("[" + values16 + "]").error().message(),
              HasSubstr("invalid length 16, expected struct AlphaSettingsDto with 17 elements"));
  // The text reader stops after the 17th element and finds more input where the array should
  // close, so it does not report a length.
  EXPECT_THAT(read_alpha_settings_dto("[" + values16 + R"(,"P1Y",null])").error().message(),
              HasSubstr("trailing characters"));
  // The value reader knows the full array size, so the same surplus element is reported as length
  // 18.
  EXPECT_EQ(read_alpha_settings_value(*json::parse_value("[" + values16 + R"(,"P1Y",null])"))
                .error()
                .message(),
            "invalid length 18, expected fewer elements in array");
  // Unlike the object form, where testPeriod is skipped by name, a 17th element has no field to
  // skip and makes the read fail.
  EXPECT_THAT(read_simulation_settings_response("[" + values16 + R"(,"P1Y"])").error().message(),
              HasSubstr("trailing characters"));
  EXPECT_THAT(read_simulation_settings_response(R"(["EQUITY"])").error().message(),
              HasSubstr("invalid length 1, expected struct SimulationSettingsResponseDto with 16 "
                        "elements"));
}

}  // namespace
}  // namespace signalyard::wqb::client
