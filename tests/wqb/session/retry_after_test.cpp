/*
 * Feeds Retry-After texts through the two steps that turn a header into a pause: parsing to
 * seconds, then converting to a wait in milliseconds. Parsing accepts plain numbers, even negative
 * or infinite ones, and the second step drops those that can't be waited for.
 */
#include "wqb/session/retry_after.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>

namespace signalyard::wqb::session {
namespace {

using std::chrono::milliseconds;

TEST(RetryAfter, NeverBecomesABadWait) {
  struct Case {
    const char* value;              // null: no header
    std::optional<double> seconds;  // NaN: expect a NaN
    std::optional<milliseconds> wait;
  };
  const double nan = std::nan("");
  const double inf = INFINITY;
  // Dates, units, hex and surrounding whitespace fail at parsing, so both columns are empty. For
  // -1, NaN, infinity and 1e12 only the wait is empty.
  const Case cases[] = {
      {"30", 30.0, milliseconds(30'000)},
      {"120", 120.0, milliseconds(120'000)},
      {"2.5", 2.5, milliseconds(2'500)},
      {"0", 0.0, milliseconds(0)},
      {"0.0001", 0.0001, milliseconds(1)},  // rounded up
      {"1e1", 10.0, milliseconds(10'000)},
      {"-1", -1.0, std::nullopt},
      {"-0", -0.0, milliseconds(0)},
      {"NaN", nan, std::nullopt},
      {"inf", inf, std::nullopt},
      {"-Infinity", -inf, std::nullopt},
      {"1e400", inf, std::nullopt},
      {"1e12", 1e12, std::nullopt},  // beyond any sensible wait
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt, std::nullopt},
      {"5s", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"0x1A", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"3\xC2\xA0", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(absent)" : c.value);
    common::HttpHeaders headers{{"Content-Type", "application/json"}};
    if (c.value != nullptr) headers.add("Retry-After", c.value);
    const std::optional<double> seconds = parse_retry_after_seconds(headers);
    // NaN is not equal to itself, so EXPECT_EQ would fail even on the right result.
    if (c.seconds && std::isnan(*c.seconds)) {
      ASSERT_TRUE(seconds.has_value());
      EXPECT_TRUE(std::isnan(*seconds));
    } else {
      EXPECT_EQ(seconds, c.seconds);
    }
    EXPECT_EQ(retry_after_wait(seconds), c.wait);
  }
}

}  // namespace
}  // namespace signalyard::wqb::session
