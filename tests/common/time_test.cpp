#include "common/time.h"

#include <gtest/gtest.h>

namespace signalyard::common {
namespace {

using namespace std::chrono;

TEST(Rfc3339, WritesFractionOnlyWhenNotZeroAndWithoutTrailingZeros) {
  const sys_days day = 2026y / December / 17d;
  struct Case {
    system_clock::duration offset;
    const char* expected;
  };
  const Case cases[] = {
      {hours(3) + minutes(4) + seconds(5), "2026-12-17T03:04:05Z"},
      {seconds(5) + milliseconds(500), "2026-12-17T00:00:05.5Z"},
      {seconds(5) + microseconds(120), "2026-12-17T00:00:05.00012Z"},
      {hours(23) + minutes(59) + seconds(59) + nanoseconds(999'999'000),
       "2026-12-17T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(day) + c.offset), c.expected);
  }
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

TEST(Rfc3339, ReadsWhatItWritesAndOffsetsButNothingLoose) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
    std::int64_t nanos = 0;
    int offset_minutes = 0;
    bool blank_separator = false;
    bool leap_second = false;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-02T03:04:05.5Z", 1'767'323'045, 500'000'000},
      {"2026-01-02t03:04:05.123456789123z", 1'767'323'045, 123'456'789},
      {"2026-01-02 05:04:05+02:00", 1'767'323'045, 0, 120, true},
      {"2026-01-02T01:04:05-02:00", 1'767'323'045, 0, -120},
      {"2026-01-02T03:04:05+00:00", 1'767'323'045},
      {"2026-01-02T03:04:05-00:00", 1'767'323'045},
      {"2026-01-03T03:03:05+23:59", 1'767'323'045, 0, 23 * 60 + 59},
      // A leap second reads as the first second of the next minute.
      {"2016-12-31T23:59:60Z", 1'483'228'800, 0, 0, false, true},
      {"2016-12-31 23:59:60.25Z", 1'483'228'800, 250'000'000, 0, true, true},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02 03:04:05", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"2026-01-02T03:04:61Z", std::nullopt},
      {"2026-01-02T03:04:05+24:00", std::nullopt},
      {"2026-01-02T03:04:05+0200", std::nullopt},
      {"2026-01-02T03:04:05Z ", std::nullopt},
      {"2026-01-02_03:04:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->seconds, *c.seconds) << c.text;
    EXPECT_EQ(parsed->nanos, c.nanos) << c.text;
    EXPECT_EQ(parsed->offset_minutes, c.offset_minutes) << c.text;
    EXPECT_EQ(parsed->blank_separator, c.blank_separator) << c.text;
    EXPECT_EQ(parsed->leap_second, c.leap_second) << c.text;
  }
}

TEST(Rfc3339, TimePointsOnlyForMomentsTheSystemClockHolds) {
  EXPECT_EQ(parse_rfc3339_time_point("2026-01-02T03:04:05.5Z"),
            system_clock::time_point(sys_days(2026y / January / 2d) + 3h + 4min + 5s + 500ms));
  EXPECT_EQ(parse_rfc3339_time_point("1970-01-01T00:00:00-02:00"), system_clock::time_point(2h));
  EXPECT_TRUE(parse_rfc3339_time_point("2261-12-31T23:59:59.999999999Z"));
  EXPECT_TRUE(parse_rfc3339_time_point("1678-01-01T00:00:00Z"));
  for (const char* far : {"9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z", "2263-01-01T00:00:00Z",
                          "1677-01-01T00:00:00Z"}) {
    EXPECT_TRUE(parse_rfc3339(far)) << far;
    EXPECT_FALSE(parse_rfc3339_time_point(far)) << far;
  }
}

TEST(Rfc3339, WritesAnInstantAgainAtItsOwnOffset) {
  struct Case {
    const char* text;
    std::optional<std::string> written;
  };
  const Case cases[] = {
      {"2025-05-08T10:00:00.500+08:00", "2025-05-08T10:00:00.5+08:00"},
      {"2025-05-08t02:00:00.000z", "2025-05-08T02:00:00Z"},
      {"2025-05-08 02:00:00-00:00", "2025-05-08T02:00:00Z"},
      {"2025-01-01T00:30:00.0001+01:00", "2025-01-01T00:30:00.0001+01:00"},
      {"0000-01-01T00:00:00+00:01", "0000-01-01T00:00:00+00:01"},
      {"9999-12-31T23:59:59.999999999-23:59", "9999-12-31T23:59:59.999999999-23:59"},
      {"2016-12-31T23:59:60Z", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(format_rfc3339(*parsed), c.written) << c.text;
  }
}

}  // namespace
}  // namespace signalyard::common
