/*
 * Parses quota headers and folds them into the last known state. Each header is parsed on its own
 * to a number or none, and the three results are then merged in one call. The state belongs to the
 * caller, and nothing here locks it.
 */
#include "wqb/client/simulation_rate_limit.h"

#include <limits>
#include <utility>

#include "common/json/writer.h"

namespace signalyard::wqb::client {

std::optional<std::int32_t> parse_rate_limit_header(const common::HttpHeaders& headers,
                                                    std::string_view name) {
  const std::optional<std::string_view> found = headers.get(name);
  if (!found) return std::nullopt;
  std::string_view value = *found;
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  // Catches both an empty header and a lone sign, which the digit loop would otherwise turn into
  // 0.
  if (value.empty()) return std::nullopt;
  // Accumulated as a negative number so that the minimum needs no special case.
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // Held as a positive 64-bit value, so 2147483648 fits: with "-" it becomes the 32-bit minimum,
  // without it the check against kMax rejects it.
  std::int64_t magnitude = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Tested after each digit, so a long run of digits stops here before the 64-bit value can
    // overflow.
    if (magnitude > -kMin) return std::nullopt;
  }
  const std::int64_t result = negative ? -magnitude : magnitude;
  if (result > kMax) return std::nullopt;
  return static_cast<std::int32_t>(result);
}

std::string write_simulation_rate_limit_json(const SimulationRateLimitState& state) {
  return json::write(state);
}

bool apply_simulation_rate_limit(SimulationRateLimitState& state, std::optional<std::int32_t> limit,
                                 std::optional<std::int32_t> remaining,
                                 std::optional<std::int32_t> reset_seconds, std::string now) {
  if (!limit && !remaining && !reset_seconds) return false;
  if (limit) state.limit = *limit;
  if (remaining) state.remaining = *remaining < 1 ? 0 : *remaining;
  if (reset_seconds) state.reset_seconds = *reset_seconds < 1 ? 0 : *reset_seconds;
  state.updated_at = std::move(now);
  return true;
}

}  // namespace signalyard::wqb::client
