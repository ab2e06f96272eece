// Wall-clock and monotonic time, both replaceable in tests, and the stored timestamp form
// (RFC 3339: written by format_rfc3339_utc, read by parse_rfc3339).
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

// RFC 3339 in UTC ending in "Z": seconds always written, a fraction only when the
// sub-second part is not zero and then without trailing zeros ("2026-01-02T03:04:05.5Z").
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

// format_rfc3339_utc(clock.now_utc()).
std::string now_rfc3339(const Clock& clock = system_clock());

// A moment read from RFC 3339, with what the text wrote beyond the moment itself.
struct Rfc3339Instant {
  std::int64_t seconds;    // since the Unix epoch (UTC); a leap second 60 counts as the next 0
  std::int64_t nanos;      // within that second: the fraction's first nine digits
  int offset_minutes = 0;  // the written offset, east of UTC; "Z" and "-00:00" give 0
  bool blank_separator = false;  // a blank, not "T", joins date and time
  bool leap_second = false;      // the second was written as 60
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ('t', 'z' and a blank separator
// accepted; fraction digits past the ninth are ignored; a leap second 60 is accepted); none for
// any other text or an impossible date. The blank form is the listing's second form of
// creation times, not RFC 3339: callers that must not take it check `blank_separator`.
std::optional<Rfc3339Instant> parse_rfc3339(std::string_view s);

// The instant written again at its own offset: "T", the fraction only when not zero and without
// trailing zeros, "Z" for a zero offset, else +HH:MM or -HH:MM. None for a leap second, whose
// clock time the instant no longer holds.
std::optional<std::string> format_rfc3339(const Rfc3339Instant& instant);

// parse_rfc3339 as a time point of the system clock; none for a moment the clock cannot hold.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339_time_point(std::string_view s);

// "YYYY-MM-DDTHH:MM:SS" of `t` in UTC; `nanos` receives the nanoseconds past that second.
std::string format_utc_seconds(std::chrono::system_clock::time_point t, std::int64_t& nanos);

}  // namespace signalyard::common
