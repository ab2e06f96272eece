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

}  // namespace
}  // namespace signalyard::common
