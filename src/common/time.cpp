/*
 * Supplies the real clock and converts between time points and RFC 3339 text. Both writers share
 * the same date and fraction helpers, which work on whole seconds since the Unix epoch plus a
 * non-negative nanosecond part. Parsing goes the other way: it reads the text strictly from left
 * to right, checks the ranges, and subtracts the written offset to reach UTC. The time-point
 * variant adds a range check, because the system clock covers fewer years than the parsed form.
 */
#include "common/time.h"

#include <fmt/format.h>

#include <ctime>
#include <optional>
#include <string_view>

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

namespace {

// "YYYY-MM-DDTHH:MM:SS" of `secs` seconds past the Unix epoch.
std::string format_date_time(std::int64_t secs) {
  using namespace std::chrono;
  const sys_seconds at{seconds(secs)};
  // floor rather than truncation keeps times before 1970 right: -1 second falls on day -1 with
  // 86399 seconds left, giving 1969-12-31T23:59:59.
  const auto days = floor<std::chrono::days>(at);
  const year_month_day ymd{days};
  const hh_mm_ss hms{at - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

void append_fraction(std::string& out, std::int64_t nanos) {
  // Besides omitting the fraction, this return keeps the trimming loop from emptying the string,
  // as nine zeros would leave it no digit to stop at.
  if (nanos == 0) return;
  // Padding to nine digits keeps the leading zeros: 5'000'000 becomes "005000000" and, once
  // trimmed, ".005".
  std::string frac = fmt::format("{:09}", nanos);
  while (frac.back() == '0') frac.pop_back();
  out += '.';
  out += frac;
}

}  // namespace

std::string format_utc_seconds(std::chrono::system_clock::time_point t, std::int64_t& nanos) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, also before the epoch: one nanosecond before 1970 gives second -1 and nanos
  // 999'999'999, so the fraction is never negative.
  const auto secs = floor<seconds>(since_epoch);
  nanos = (since_epoch - secs).count();  // 0..999'999'999
  return format_date_time(secs.count());
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
  std::int64_t nanos = 0;
  std::string out = format_utc_seconds(t, nanos);
  append_fraction(out, nanos);
  out += 'Z';
  return out;
}

std::optional<std::string> format_rfc3339(const Rfc3339Instant& instant) {
  if (instant.leap_second) return std::nullopt;
  // The stored seconds are UTC, so adding the offset gives the clock time at that offset: second 0
  // with offset 90 is written as 1970-01-01T01:30:00+01:30.
  std::string out =
      format_date_time(instant.seconds + static_cast<std::int64_t>(instant.offset_minutes) * 60);
  append_fraction(out, instant.nanos);
  if (instant.offset_minutes == 0) {
    out += 'Z';
  } else {
    // Sign and size are written separately because division keeps the sign: -330 must become
    // "-05:30", while -330 / 60 and -330 % 60 are both negative.
    const int magnitude =
        instant.offset_minutes < 0 ? -instant.offset_minutes : instant.offset_minutes;
    out += fmt::format("{}{:02}:{:02}", instant.offset_minutes < 0 ? '-' : '+', magnitude / 60,
                       magnitude % 60);
  }
  return out;
}

std::string now_rfc3339(const Clock& clock) { return format_rfc3339_utc(clock.now_utc()); }

// Each step consumes text at `pos` and any mismatch ends the parse with nullopt. Calendar and
// clock ranges are checked after the whole text has been read.
std::optional<Rfc3339Instant> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  // Reads exactly `count` ASCII digits, accepting no sign or blank, and moves `pos` just on
  // success.
  auto digits = [&](std::size_t count) -> std::optional<int> {
    if (pos + count > s.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
  };
  auto expect = [&](auto accept) {
    if (pos >= s.size() || !accept(s[pos])) return false;
    ++pos;
    return true;
  };
  auto is = [](char wanted) { return [wanted](char c) { return c == wanted; }; };

  const auto year = digits(4);
  if (!year || !expect(is('-'))) return std::nullopt;
  const auto month = digits(2);
  if (!month || !expect(is('-'))) return std::nullopt;
  const auto day = digits(2);
  if (!day) return std::nullopt;
  const bool blank_separator = pos < s.size() && s[pos] == ' ';
  if (!expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) return std::nullopt;
  const auto hour = digits(2);
  if (!hour || !expect(is(':'))) return std::nullopt;
  const auto minute = digits(2);
  if (!minute || !expect(is(':'))) return std::nullopt;
  const auto second = digits(2);
  if (!second) return std::nullopt;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but not added, so the fraction is cut off, not rounded.
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales short fractions to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight
    // times to 500'000'000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = digits(2);
    if (!oh || !expect(is(':'))) return std::nullopt;
    const auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  // Text left after the offset, even a single blank, makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{*year},
                           std::chrono::month{static_cast<unsigned>(*month)},
                           std::chrono::day{static_cast<unsigned>(*day)}};
  // ymd.ok() rejects dates such as 2026-02-30. Second 60 passes in any minute, not just at 23:59.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // An offset east of UTC is subtracted: 1970-01-01T01:30:00+01:30 gives 3600 + 1800 - 5400 = 0. A
  // second of 60 carries over by itself, so 23:59:60Z equals midnight of the next day.
  const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second -
                            static_cast<std::int64_t>(offset_minutes) * 60;
  return Rfc3339Instant{secs, nanos, offset_minutes, blank_separator, *second == 60};
}

// The blank_separator and leap_second flags are dropped here, so callers that must tell those
// forms apart need parse_rfc3339.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339_time_point(std::string_view s) {
  const auto instant = parse_rfc3339(s);
  if (!instant) return std::nullopt;
  using namespace std::chrono;
  // The system clock counts nanoseconds in 64 bits (about 1678 to 2261): a year outside that
  // would overflow the conversion.
  constexpr std::int64_t kLimit = duration_cast<seconds>(system_clock::duration::max()).count();
  // The limit second itself is excluded on both sides, which leaves room to add up to 999'999'999
  // nanoseconds without overflow.
  if (instant->seconds >= kLimit || instant->seconds <= -kLimit) return std::nullopt;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(instant->seconds) + nanoseconds(instant->nanos)));
}

}  // namespace signalyard::common
