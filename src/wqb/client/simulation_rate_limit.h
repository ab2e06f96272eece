// BRAIN's simulation quota: the x-ratelimit-* headers of the answers to POST /simulations, and
// the last known quota as the page receives it. Their retry-after header is read by
// session/retry_after.h, as every answer's is.
//
// Header names match in any letter case; of a repeated header the first value counts; a
// value is used only when it consists of visible ASCII and tabs, and it is parsed whole,
// without trimming. Every malformed, missing or out-of-range value gives none ("unknown",
// never zero).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/json/reader.h"
#include "common/json/writer.h"

namespace signalyard::wqb::client {

namespace json = common::json;

inline constexpr std::string_view kRateLimitLimitHeader = "x-ratelimit-limit";
inline constexpr std::string_view kRateLimitRemainingHeader = "x-ratelimit-remaining";
inline constexpr std::string_view kRateLimitResetHeader = "x-ratelimit-reset";

// The named header as a 32-bit signed decimal integer: an optional "+" or "-" and digits
// (leading zeros allowed: "007" gives 7), nothing else.
std::optional<std::int32_t> parse_rate_limit_header(const common::HttpHeaders& headers,
                                                    std::string_view name);

// The last known simulation quota. All none until the first answer that carries one of the
// three headers.
struct SimulationRateLimitState {
  std::optional<std::int32_t> limit;          // as sent
  std::optional<std::int32_t> remaining;      // a negative value is kept as 0
  std::optional<std::int32_t> reset_seconds;  // a negative value is kept as 0
  std::optional<std::string> updated_at;      // RFC 3339, UTC, ending in "Z"

  friend bool operator==(const SimulationRateLimitState&,
                         const SimulationRateLimitState&) = default;
};

inline auto json_record(json::Tag<SimulationRateLimitState>) {
  using R = SimulationRateLimitState;
  return json::record<R>("SimulationRateLimitState", json::field("limit", &R::limit),
                         json::field("remaining", &R::remaining),
                         json::field("resetSeconds", &R::reset_seconds),
                         json::field("updatedAt", &R::updated_at));
}

// {"limit":..,"remaining":..,"resetSeconds":..,"updatedAt":..}, absent values as null.
std::string write_simulation_rate_limit_json(const SimulationRateLimitState& state);

// Takes the three header values of one answer into the state: each present value replaces
// the stored one (remaining and reset below 1 stored as 0), the others stay, and updatedAt
// becomes `now`. When all three are absent nothing changes and the result is false.
bool apply_simulation_rate_limit(SimulationRateLimitState& state, std::optional<std::int32_t> limit,
                                 std::optional<std::int32_t> remaining,
                                 std::optional<std::int32_t> reset_seconds, std::string now);

}  // namespace signalyard::wqb::client
