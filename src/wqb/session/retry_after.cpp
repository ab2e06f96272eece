/*
 * Turns a retry-after header into a bounded wait in three steps: read the number, reject what
 * cannot be a wait, then apply the caller's fallback and limit.
 */
#include "wqb/session/retry_after.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/float_literal.h"

namespace signalyard::wqb::session {

namespace {

constexpr double kLongestWaitSeconds = 365.0 * 24 * 60 * 60;

}  // namespace

std::optional<double> parse_retry_after_seconds(const common::HttpHeaders& headers) {
  const std::optional<std::string_view> value = headers.get("retry-after");
  if (!value) return std::nullopt;
  return common::parse_float_literal(*value);
}

std::optional<std::chrono::milliseconds> retry_after_wait(std::optional<double> seconds) {
  // The finite test is needed for NaN, which would pass both comparisons. The upper bound also
  // keeps the cast below in range: a year is 31,536,000,000 ms.
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > kLongestWaitSeconds) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*seconds * 1000.0)));
}

std::chrono::milliseconds retry_after_pause(const common::HttpHeaders& headers,
                                            std::chrono::milliseconds fallback,
                                            std::chrono::milliseconds longest) {
  // The limit applies to the fallback too. With a 5 s fallback and a 300 s limit, "600" gives 300
  // s, but a value above a year is rejected first and gives 5 s.
  return std::min(retry_after_wait(parse_retry_after_seconds(headers)).value_or(fallback), longest);
}

}  // namespace signalyard::wqb::session
