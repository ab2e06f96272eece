/*
 * Encodes text for use in URLs and takes whole URLs apart or rewrites them. The encoders and
 * append_query work on plain bytes without parsing. The other public functions go through
 * parse_absolute, which cleans the text with prepare_reference and loads it into a libcurl URL
 * handle, and then read it back with get_part or serialize. Handles and strings from libcurl are
 * held in unique_ptr types with matching deleters, so early returns release them.
 */
#include "common/url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "common/ascii.h"

namespace signalyard::common {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Takes an unsigned byte because a negative char would give a negative table index.
void append_percent_encoded(std::string& out, unsigned char byte) {
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Strings from curl_url_get belong to the caller and must be released with curl_free, not delete.
struct CurlStringDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// A part of a parsed URL, or none when the URL does not have it.
std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned int flags = 0) {
  char* raw = nullptr;
  // An absent part and a failed read look the same to the caller: both come back as none.
  if (curl_url_get(h, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlString owned(raw);
  return std::string(owned.get());
}

// Drops what URL parsers ignore around and inside a reference (leading and trailing C0
// controls and spaces; tabs and line breaks anywhere) and percent-encodes the bytes that
// may not stand in a URL as they are (spaces, controls, non-ASCII, and " < > `; also { }
// before the query). Existing %XX escapes and the delimiters / ? # stay as they are.
std::string prepare_reference(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  bool in_path = true;
  for (std::size_t i = begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Must come before the encoding test, which would otherwise turn these into %09, %0A and %0D.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // This is not set back, so braces after the first ? or # stay literal: /{a}?{b} becomes
    // /%7Ba%7D?{b}.
    if (c == '?' || c == '#') in_path = false;
    const bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' ||
                        (in_path && (c == '{' || c == '}'));
    if (encode) {
      append_percent_encoded(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<UrlHandle> parse_absolute(std::string_view url) {
  UrlHandle h(curl_url());
  if (!h) return fail("out of memory while parsing a URL");
  const std::string text = prepare_reference(url);
  if (text.empty()) return fail(ErrorKind::kInvalidInput, "invalid URL: empty");
  // The flag admits schemes that libcurl itself cannot transfer; the syntax is still checked.
  const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return failf(ErrorKind::kInvalidInput, "invalid URL: {}", curl_url_strerror(rc));
  return h;
}

// The URL in normalised form: lower-case host, no default port.
Result<std::string> serialize(CURLU* h) {
  if (auto host = get_part(h, CURLUPART_HOST)) {
    std::string lower = *host;
    for (char& c : lower) c = ascii_lower(c);
    if (lower != *host) {
      const CURLUcode rc = curl_url_set(h, CURLUPART_HOST, lower.c_str(), 0);
      if (rc != CURLUE_OK)
        return failf(ErrorKind::kInvalidInput, "invalid URL: {}", curl_url_strerror(rc));
    }
  }
  char* raw = nullptr;
  const CURLUcode rc = curl_url_get(h, CURLUPART_URL, &raw, CURLU_NO_DEFAULT_PORT);
  if (rc != CURLUE_OK || raw == nullptr)
    return failf(ErrorKind::kInvalidInput, "invalid URL: {}", curl_url_strerror(rc));
  CurlString owned(raw);
  return std::string(owned.get());
}

}  // namespace

// The kept set is not that of encode_path_segment: here * is kept and ~ is encoded, there it is
// the reverse, and a space becomes %20 there. "a b~" gives a+b%7E here.
std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_percent_encoded(out, c);
    }
  }
  return out;
}

std::string build_query(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

std::string append_query(std::string_view url, const QueryPairs& pairs) {
  if (pairs.empty()) return std::string(url);
  const std::size_t hash = url.find('#');
  const std::string_view head = url.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  std::string out(head);
  // No separator is added when the query is empty or already ends in &: p? and p?a=1& take the
  // pairs directly, while p?a=1 gets an & first. Only head is searched, so a ? inside the fragment
  // does not count.
  const std::size_t question = head.find('?');
  if (question == std::string_view::npos) {
    out += '?';
  } else if (question + 1 < head.size() && head.back() != '&') {
    out += '&';
  }
  out += build_query(pairs);
  out += fragment;
  return out;
}

// The percent sign is encoded like other reserved bytes, so the input must be raw text: a/b gives
// a%2Fb, but an already encoded %20 gives %2520.
Result<std::string> encode_path_segment(std::string_view segment) {
  if (segment.empty()) return fail(ErrorKind::kInvalidInput, "empty path segment");
  if (segment == ".") return std::string("%2E");
  if (segment == "..") return std::string("%2E%2E");
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      append_percent_encoded(out, c);
    }
  }
  return out;
}

Result<std::string> resolve_url(std::string_view base, std::string_view reference) {
  auto h = parse_absolute(base);
  if (!h)
    return fail(
        std::move(h).error().with_kind(ErrorKind::kInvalidInput).context("invalid base URL"));
  const std::string ref = prepare_reference(reference);

  // Same document: the base without its fragment, plus the reference's fragment if any.
  if (ref.empty() || ref.front() == '#') {
    const CURLUcode rc = curl_url_set(h->get(), CURLUPART_FRAGMENT, nullptr, 0);
    if (rc != CURLUE_OK)
      return failf(ErrorKind::kInvalidInput, "invalid base URL: {}", curl_url_strerror(rc));
    auto text = serialize(h->get());
    if (!text) return text;
    return *text + ref;
  }

  const CURLUcode rc = curl_url_set(h->get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return failf(ErrorKind::kInvalidInput, "invalid URL reference: {}", curl_url_strerror(rc));
  return serialize(h->get());
}

Result<std::string> normalize_url(std::string_view url) {
  auto h = parse_absolute(url);
  // The error is wrapped again because the handle's Result and the string's Result are different
  // types.
  if (!h) return fail(std::move(h).error());
  return serialize(h->get());
}

Result<std::string> url_origin(std::string_view url) {
  auto h = parse_absolute(url);
  if (!h) return fail(std::move(h).error());
  auto scheme = get_part(h->get(), CURLUPART_SCHEME);
  auto host = get_part(h->get(), CURLUPART_HOST);
  if (!scheme || !host) return fail(ErrorKind::kInvalidInput, "invalid URL: no host");
  std::string out = *scheme + "://";
  for (const char c : *host) out += ascii_lower(c);
  if (auto port = get_part(h->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) out += ":" + *port;
  return out;
}

std::string url_for_log(std::string_view url) {
  auto h = parse_absolute(url);
  if (!h) return "(invalid URL)";
  auto scheme = get_part(h->get(), CURLUPART_SCHEME);
  auto host = get_part(h->get(), CURLUPART_HOST);
  if (!scheme || !host) return "(invalid URL)";
  std::string out = *scheme + "://" + *host;
  if (auto port = get_part(h->get(), CURLUPART_PORT)) out += ":" + *port;
  out += get_part(h->get(), CURLUPART_PATH).value_or("/");
  return out;
}

}  // namespace signalyard::common
