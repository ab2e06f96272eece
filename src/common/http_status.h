// HTTP status codes: their reason phrases, and what a failing status means to a caller.
//
//   if (!response->is_success()) {
//     return common::fail(common::http_status_error(response->status, label + " returned error
//     status"));
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace signalyard::common {

// The standard reason phrase of an HTTP status ("Not Found"), or none for a code without one.
std::optional<std::string_view> http_reason_phrase(std::uint16_t status);

// "401 Unauthorized"; "599 <unknown status code>" for a code without a reason phrase.
std::string http_status_text(std::uint16_t status);

// 429 rate-limited, 5xx server error, 401 and 403 rejected, 404 not found, 408 time-out;
// every other status kOther.
ErrorKind error_kind_of_http_status(std::uint16_t status);

// An error with `message` and the kind of `status`.
Error http_status_error(std::uint16_t status, std::string message);

}  // namespace signalyard::common
