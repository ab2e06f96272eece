// URL text: form-encoded queries, path segments, reference resolution, origins.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace signalyard::common {

// Query pairs in the order they go on the wire.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// One name or value in application/x-www-form-urlencoded form: A-Z a-z 0-9 * - . _ are kept,
// a space becomes "+", every other byte becomes %XX (upper-case hex).
std::string form_urlencode(std::string_view text);

// "name=value&name=value" with the pairs in the given order; "" for no pairs.
std::string build_query(const QueryPairs& pairs);

// `url` with the pairs appended to its query ("?" or "&" as needed, before any fragment).
std::string append_query(std::string_view url, const QueryPairs& pairs);

// One path segment: every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX, and the segments "."
// and ".." become "%2E" and "%2E%2E", so the result can never step into another part of a
// path. An empty segment is an error: callers check their ids before building a URL.
Result<std::string> encode_path_segment(std::string_view segment);

// `reference` resolved against the absolute URL `base` (a relative path, "../x", "?query",
// "#fragment", "//host/path" or an absolute URL), in normalised form: lower-case scheme and
// host, no default port, dot segments removed, spaces and non-ASCII bytes percent-encoded.
// An unparsable base or reference is an error.
Result<std::string> resolve_url(std::string_view base, std::string_view reference);

// An absolute URL parsed and written back in the normalised form of resolve_url.
Result<std::string> normalize_url(std::string_view url);

// "scheme://host:port" of an absolute URL, with the scheme's default port filled in; two URLs
// are on the same origin exactly when these texts are equal.
Result<std::string> url_origin(std::string_view url);

// The URL without user name, password, query and fragment, for log lines; "(invalid URL)"
// when it does not parse.
std::string url_for_log(std::string_view url);

}  // namespace signalyard::common
