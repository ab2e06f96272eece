/*
 * Checks how rate-limit response headers become numbers and how those numbers update a stored
 * state. The first test reads single headers through parse_rate_limit_header, where bad text gives
 * none rather than an error. The second carries one state object through successive
 * apply_simulation_rate_limit calls and compares its JSON after them, so its steps depend on their
 * order.
 */
#include "wqb/client/simulation_rate_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace signalyard::wqb::client {
namespace {

TEST(SimulationRateLimitHeaders, IntegerHeaders) {
  struct Case {
    const char* value;
    std::optional<std::int32_t> expected;
  };
  // The value must be a whole signed 32-bit decimal with nothing around it. Range is judged on the
  // number, not on the digit count: twenty zeros before 2147483647 still read, while 2147483648
  // gives none. The minimum is written as a subtraction because 2147483648 alone does not fit a
  // 32-bit int.
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"-5", -5},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"000000000000000000002147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"12 ", std::nullopt},
      {" 12", std::nullopt},
      {"1\t", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    const common::HttpHeaders headers{{"x-ratelimit-remaining", c.value}};
    EXPECT_EQ(parse_rate_limit_header(headers, kRateLimitRemainingHeader), c.expected)
        << '"' << c.value << '"';
  }

  // Names in any case; the first of repeated fields; a first value with a byte outside
  // visible ASCII gives none even when a later one is fine.
  const common::HttpHeaders headers{{"X-RateLimit-Limit", "100"},
                                    {"x-ratelimit-limit", "5"},
                                    {"X-RATELIMIT-RESET", "30"},
                                    {"x-ratelimit-remaining", "4\x7F"},
                                    {"x-ratelimit-remaining", "4"}};
  EXPECT_EQ(parse_rate_limit_header(headers, kRateLimitLimitHeader), 100);
  EXPECT_EQ(parse_rate_limit_header(headers, kRateLimitResetHeader), 30);
  // The first field, 4 followed by byte 0x7F, settles the result; the clean "4" after it is not a
  // fallback.
  EXPECT_EQ(parse_rate_limit_header(headers, kRateLimitRemainingHeader), std::nullopt);
  EXPECT_EQ(parse_rate_limit_header(common::HttpHeaders{}, kRateLimitLimitHeader), std::nullopt);
}

TEST(SimulationRateLimitState, JsonAndUpdates) {
  SimulationRateLimitState state;
  EXPECT_EQ(write_simulation_rate_limit_json(state),
            R"({"limit":null,"remaining":null,"resetSeconds":null,"updatedAt":null})");

  // No header at all: nothing changes, updatedAt included.
  EXPECT_FALSE(apply_simulation_rate_limit(state, std::nullopt, std::nullopt, std::nullopt,
                                           "2026-01-01T00:00:00Z"));
  EXPECT_EQ(state, SimulationRateLimitState{});

  // Only the remaining count is raised to zero: -5 is stored as 0, while the limit stays -3.
  EXPECT_TRUE(apply_simulation_rate_limit(state, -3, -5, 0, "2026-01-01T00:00:00Z"));
  EXPECT_EQ(write_simulation_rate_limit_json(state),
            R"({"limit":-3,"remaining":0,"resetSeconds":0,"updatedAt":"2026-01-01T00:00:00Z"})");

  // The timestamp is kept as the text passed in, so the fraction in "02.5Z" below comes out
  // unchanged.
  EXPECT_TRUE(apply_simulation_rate_limit(state, 100, 42, 3600, "2026-01-01T00:00:01Z"));
  // An answer with only the remaining count keeps limit and reset.
  EXPECT_TRUE(
      apply_simulation_rate_limit(state, std::nullopt, 41, std::nullopt, "2026-01-01T00:00:02.5Z"));
  EXPECT_EQ(write_simulation_rate_limit_json(state),
            R"({"limit":100,"remaining":41,"resetSeconds":3600,)"
            R"("updatedAt":"2026-01-01T00:00:02.5Z"})");
}

}  // namespace
}  // namespace signalyard::wqb::client
