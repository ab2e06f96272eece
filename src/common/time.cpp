#include "common/time.h"

#include <ctime>

#include <fmt/format.h>

namespace signalyard::common {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_utc() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point now_monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const Clock& system_clock() {
  static const RealClock clock;
  return clock;
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = floor<seconds>(since_epoch);
  auto nanos = (since_epoch - secs).count();  // 0..999'999'999
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{sys_days{days}};
  const hh_mm_ss hms{secs - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string now_rfc3339(const Clock& clock) { return format_rfc3339_utc(clock.now_utc()); }

}  // namespace signalyard::common
