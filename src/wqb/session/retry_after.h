// The retry-after header of a BRAIN answer (a 429 or a simulation's progress) as a wait.
//
// Header names match in any letter case; of a repeated header the first value counts; the value
// is used only when it consists of visible ASCII and tabs, and it is parsed whole, without
// trimming. A malformed, missing or out-of-range value gives none ("unknown", never zero).
#pragma once

#include <chrono>
#include <optional>

#include "common/http_client.h"

namespace signalyard::wqb::session {

// retry-after as seconds: one decimal floating-point literal ("120" gives 120.0, "1.5" 1.5,
// "-1" -1.0, "NaN" a NaN). An HTTP-date, a unit, a hexadecimal number or an empty value give
// none. The value is as sent: turn it into a wait with retry_after_wait().
std::optional<double> parse_retry_after_seconds(const common::HttpHeaders& headers);

// A wait from a retry-after value, rounded up to whole milliseconds. A value that is absent,
// not a number, infinite, negative or too large to be a wait at all (more than a year) gives
// none, so a hostile or broken header can never produce a negative, endless or overflowing
// wait; the caller then uses its own default.
std::optional<std::chrono::milliseconds> retry_after_wait(std::optional<double> seconds);

// The pause an answer asks for: its retry-after wait, else `fallback`, at most `longest`.
std::chrono::milliseconds retry_after_pause(const common::HttpHeaders& headers,
                                            std::chrono::milliseconds fallback,
                                            std::chrono::milliseconds longest);

}  // namespace signalyard::wqb::session
