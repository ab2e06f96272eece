// Wall-clock and monotonic time, both replaceable in tests, and the stored timestamp form.
#pragma once

#include <chrono>
#include <string>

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

}  // namespace signalyard::common
