/*
 * Turns an HTTP status number into its reason phrase, a printable text, or an error whose kind
 * tells the caller what sort of failure it was. The phrases sit in one constant table that is
 * binary-searched, and the printable text is built on that lookup. The error kind comes from
 * separate fixed rules that never consult the table, so a code without a phrase still gets a kind:
 * 599 has no phrase but counts as a server error. Nothing here keeps mutable state.
 */
#include "common/http_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace signalyard::common {
namespace {

// The phrase views point at string literals, so a phrase handed out by the lookup stays valid for
// the whole run of the program.
struct ReasonPhrase {
  std::uint16_t status;
  std::string_view phrase;
};

// The registered reason phrases, sorted by status.
constexpr std::array kReasonPhrases = {
    ReasonPhrase{100, "Continue"},
    ReasonPhrase{101, "Switching Protocols"},
    ReasonPhrase{102, "Processing"},
    ReasonPhrase{103, "Early Hints"},
    ReasonPhrase{200, "OK"},
    ReasonPhrase{201, "Created"},
    ReasonPhrase{202, "Accepted"},
    ReasonPhrase{203, "Non-Authoritative Information"},
    ReasonPhrase{204, "No Content"},
    ReasonPhrase{205, "Reset Content"},
    ReasonPhrase{206, "Partial Content"},
    ReasonPhrase{207, "Multi-Status"},
    ReasonPhrase{208, "Already Reported"},
    ReasonPhrase{226, "IM Used"},
    ReasonPhrase{300, "Multiple Choices"},
    ReasonPhrase{301, "Moved Permanently"},
    ReasonPhrase{302, "Found"},
    ReasonPhrase{303, "See Other"},
    ReasonPhrase{304, "Not Modified"},
    ReasonPhrase{305, "Use Proxy"},
    ReasonPhrase{307, "Temporary Redirect"},
    ReasonPhrase{308, "Permanent Redirect"},
    ReasonPhrase{400, "Bad Request"},
    ReasonPhrase{401, "Unauthorized"},
    ReasonPhrase{402, "Payment Required"},
    ReasonPhrase{403, "Forbidden"},
    ReasonPhrase{404, "Not Found"},
    ReasonPhrase{405, "Method Not Allowed"},
    ReasonPhrase{406, "Not Acceptable"},
    ReasonPhrase{407, "Proxy Authentication Required"},
    ReasonPhrase{408, "Request Timeout"},
    ReasonPhrase{409, "Conflict"},
    ReasonPhrase{410, "Gone"},
    ReasonPhrase{411, "Length Required"},
    ReasonPhrase{412, "Precondition Failed"},
    ReasonPhrase{413, "Payload Too Large"},
    ReasonPhrase{414, "URI Too Long"},
    ReasonPhrase{415, "Unsupported Media Type"},
    ReasonPhrase{416, "Range Not Satisfiable"},
    ReasonPhrase{417, "Expectation Failed"},
    ReasonPhrase{418, "I'm a teapot"},
    ReasonPhrase{421, "Misdirected Request"},
    ReasonPhrase{422, "Unprocessable Entity"},
    ReasonPhrase{423, "Locked"},
    ReasonPhrase{424, "Failed Dependency"},
    ReasonPhrase{425, "Too Early"},
    ReasonPhrase{426, "Upgrade Required"},
    ReasonPhrase{428, "Precondition Required"},
    ReasonPhrase{429, "Too Many Requests"},
    ReasonPhrase{431, "Request Header Fields Too Large"},
    ReasonPhrase{451, "Unavailable For Legal Reasons"},
    ReasonPhrase{500, "Internal Server Error"},
    ReasonPhrase{501, "Not Implemented"},
    ReasonPhrase{502, "Bad Gateway"},
    ReasonPhrase{503, "Service Unavailable"},
    ReasonPhrase{504, "Gateway Timeout"},
    ReasonPhrase{505, "HTTP Version Not Supported"},
    ReasonPhrase{506, "Variant Also Negotiates"},
    ReasonPhrase{507, "Insufficient Storage"},
    ReasonPhrase{508, "Loop Detected"},
    ReasonPhrase{510, "Not Extended"},
    ReasonPhrase{511, "Network Authentication Required"},
};

}  // namespace

std::optional<std::string_view> http_reason_phrase(std::uint16_t status) {
  // Finds the first entry whose status is not below the one asked for. This only works while the
  // table stays in ascending order, so a new entry must go in at its sorted place.
  const auto it = std::lower_bound(
      kReasonPhrases.begin(), kReasonPhrases.end(), status,
      [](const ReasonPhrase& entry, std::uint16_t code) { return entry.status < code; });
  // Both tests are needed: 599 runs past the last entry, while 306 stops at the entry for 307,
  // which must not be returned for it.
  if (it == kReasonPhrases.end() || it->status != status) return std::nullopt;
  return it->phrase;
}

std::string http_status_text(std::uint16_t status) {
  const auto phrase = http_reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

ErrorKind error_kind_of_http_status(std::uint16_t status) {
  if (status == 429) return ErrorKind::kRateLimited;
  // The upper bound matters, as a number such as 600 belongs to no class and falls through to
  // kOther.
  if (status >= 500 && status <= 599) return ErrorKind::kServerError;
  if (status == 401 || status == 403) return ErrorKind::kRejected;
  if (status == 404) return ErrorKind::kNotFound;
  if (status == 408) return ErrorKind::kTimeout;
  // Success and redirect codes end up here too, so kOther does not mean that the request failed.
  // Callers have to test for success first.
  return ErrorKind::kOther;
}

// The status only selects the kind and is not written into the message, so a caller who wants the
// number shown must put it in the text.
Error http_status_error(std::uint16_t status, std::string message) {
  return Error(error_kind_of_http_status(status), std::move(message));
}

}  // namespace signalyard::common
