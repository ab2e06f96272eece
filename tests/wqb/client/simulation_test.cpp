/*
 * Checks the request that starts a simulation, from default settings through the JSON body to the
 * finished HTTP request. The body is compared byte for byte, so member order, escaping and number
 * format are all fixed by these tests. default_body supplies the starting record, which the tests
 * copy and change. The last test builds the request twice from one record and expects the same
 * body.
 */
#include "wqb/client/simulation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace signalyard::wqb::client {
namespace {

// A run's expression with every character the body must escape or must not escape: a quote,
// a backslash, a line break, a tab, a control character, "/" and Chinese text.
const std::string kExpression = "rank(close / open) + \"q\" \\ 1\n\t\x01\xE7\xBB\x84";
const std::string kEscapedExpression = R"("rank(close / open) + \"q\" \\ 1\n\t\u0001)"
                                       "\xE7\xBB\x84\"";

// Member order matters here, because the text is compared as bytes and not as parsed JSON.
const std::string kDefaultSettingsJson =
    R"({"instrumentType":"EQUITY","region":"USA","universe":"TOP3000","delay":1,"decay":5,)"
    R"("neutralization":"SUBINDUSTRY","truncation":0.08,"pasteurization":"ON",)"
    R"("unitHandling":"VERIFY","nanHandling":"ON","language":"FASTEXPR",)"
    R"("visualization":false,"testPeriod":"P1Y"})";

SimulationRequestDto default_body() {
  return SimulationRequestDto{"REGULAR", default_simulation_settings(), kExpression};
}

TEST(SimulationRequest, DefaultSettingsAreFreshRecords) {
  SimulationSettingsRequestDto first = default_simulation_settings();
  EXPECT_EQ(first.instrument_type, "EQUITY");
  EXPECT_EQ(first.region, "USA");
  EXPECT_EQ(first.universe, "TOP3000");
  EXPECT_EQ(first.delay, 1);
  EXPECT_EQ(first.decay, 5);
  EXPECT_EQ(first.neutralization, "SUBINDUSTRY");
  EXPECT_EQ(first.truncation, 0.08);
  EXPECT_EQ(first.pasteurization, "ON");
  EXPECT_EQ(first.unit_handling, "VERIFY");
  EXPECT_EQ(first.nan_handling, "ON");
  EXPECT_EQ(first.language, "FASTEXPR");
  EXPECT_FALSE(first.visualization);
  EXPECT_EQ(first.test_period, "P1Y");
  // Changing one record must not reach the next caller, so the function may not hand out a shared
  // object.
  first.region = "CHN";
  first.test_period.reset();
  EXPECT_EQ(default_simulation_settings().region, "USA");
  EXPECT_EQ(default_simulation_settings().test_period, "P1Y");
}

TEST(SimulationRequest, BodyIsByteExact) {
  EXPECT_EQ(write_simulation_request_json(default_body()),
            R"({"type":"REGULAR","settings":)" + kDefaultSettingsJson + R"(,"regular":)" +
                kEscapedExpression + "}");

  // The run's own values, a negative decay, an integral truncation and no test period: the
  // settings end with visualization, and the values go out as they are.
  SimulationRequestDto run = default_body();
  run.settings.instrument_type = "EQUITY";
  run.settings.region = " chn ";
  run.settings.universe = "TOP2000U";
  run.settings.delay = 0;
  run.settings.decay = -1;
  run.settings.neutralization = "MARKET";
  run.settings.truncation = 1.0;
  run.settings.visualization = true;
  // An unset test period leaves the key out altogether; it is not written as null.
  run.settings.test_period.reset();
  run.regular = "a/b";
  EXPECT_EQ(write_simulation_request_json(run),
            R"({"type":"REGULAR","settings":{"instrumentType":"EQUITY","region":" chn ",)"
            R"("universe":"TOP2000U","delay":0,"decay":-1,"neutralization":"MARKET",)"
            R"("truncation":1.0,"pasteurization":"ON","unitHandling":"VERIFY",)"
            R"("nanHandling":"ON","language":"FASTEXPR","visualization":true},"regular":"a/b"})");

  struct Case {
    double truncation;
    const char* written;
  };
  // Whole numbers keep a decimal point, and 0.1 + 0.2 shows that enough digits are written to get
  // the same double back. JSON has no NaN or infinity, so both become null.
  const Case truncations[] = {
      {0.08, "0.08"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : truncations) {
    SimulationRequestDto body = default_body();
    body.settings.truncation = c.truncation;
    // The next key is part of the pattern so that the number must end where expected. Without it,
    // a search for 0.0 would also match 0.08.
    EXPECT_THAT(
        write_simulation_request_json(body),
        ::testing::HasSubstr(std::string(R"("truncation":)") + c.written + R"(,"pasteurization")"))
        << c.written;
  }
}

TEST(SimulationRequest, RequestCarriesTheSameBytesOnEveryAttempt) {
  EXPECT_EQ(simulations_url("http://127.0.0.1:9/api"), "http://127.0.0.1:9/api/simulations");
  // The path is appended without looking at the base, so a base ending in a slash yields two
  // slashes.
  EXPECT_EQ(simulations_url("http://127.0.0.1:9/"), "http://127.0.0.1:9//simulations");

  const SimulationRequestDto body = default_body();
  const common::HttpRequest first =
      build_simulation_request(simulations_url("http://127.0.0.1:9"), body);
  const common::HttpRequest resend =
      build_simulation_request(simulations_url("http://127.0.0.1:9"), body);
  EXPECT_EQ(first.method, common::HttpMethod::kPost);
  EXPECT_EQ(first.url, "http://127.0.0.1:9/simulations");
  EXPECT_EQ(first.headers.get("content-type"), "application/json");
  ASSERT_TRUE(first.body.has_value());
  EXPECT_EQ(*first.body, write_simulation_request_json(body));
  // A resend rebuilt from the same record must not differ in a single byte.
  EXPECT_EQ(first.body, resend.body);
}

}  // namespace
}  // namespace signalyard::wqb::client
