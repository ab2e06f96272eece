// Wall-clock and monotonic time, both replaceable in tests, and the stored timestamp form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace signalyard::common {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now_utc() const = 0;
  virtual std::chrono::steady_clock::time_point now_monotonic() const = 0;
};

// The process's real clocks.
const Clock& system_clock();

// "YYYY-MM-DDTHH:MM:SS" of `t` in UTC; `nanos` receives the nanoseconds past that second.
std::string format_utc_seconds(std::chrono::system_clock::time_point t, std::int64_t& nanos);

// RFC 3339 in UTC ending in "Z": seconds always written, a fraction only when the
// sub-second part is not zero and then without trailing zeros ("2026-01-02T03:04:05.5Z").
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

// An RFC 3339 date-time ("2026-05-08T00:00:00.25+08:00", "...Z"), also with a blank (or "t")
// in place of the "T" ("2026-05-08 00:00:00+08:00"), as the instant it names. Fractions of
// any length are read to the nanosecond; a leap second 60 counts as the next second. None
// for anything else (no offset, an impossible date, trailing text).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// format_rfc3339_utc(clock.now_utc()).
std::string now_rfc3339(const Clock& clock = system_clock());

}  // namespace signalyard::common
