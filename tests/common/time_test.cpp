#include "common/time.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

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

TEST(ParseRfc3339, OffsetsSeparatorsAndFractions) {
  const auto base = sys_days{year{2026} / 5 / 7} + 16h;
  const std::pair<const char*, std::optional<system_clock::time_point>> cases[] = {
      {"2026-05-08T00:00:00+08:00", base},
      {"2026-05-08 00:00:00+08:00", base},
      {"2026-05-07t16:00:00z", base},
      {"2026-05-07T11:00:00-05:00", base},
      {"2026-05-07T16:00:00.25Z", base + 250ms},
      {"2026-05-07T16:00:00.1234567891Z", base + 123456789ns},
      {"2026-05-07T16:00:00", std::nullopt},
      {"2026-13-07T16:00:00Z", std::nullopt},
      {"2026-02-30T16:00:00Z", std::nullopt},
      {"2026-05-07T16:00:00Z ", std::nullopt},
      {"2026-05-07T16:00:00.Z", std::nullopt},
      {"2026-05-07", std::nullopt},
  };
  for (const auto& [text, instant] : cases) EXPECT_EQ(parse_rfc3339(text), instant) << text;
}

}  // namespace
}  // namespace signalyard::common
