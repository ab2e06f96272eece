// ASCII-only text helpers: case folding (nothing outside A-Z folds, whatever the locale) and
// the byte classes of HTTP header names and values.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace signalyard::common {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Byte-wise equality with ASCII letters folded to lower case (nothing else folded).
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// An RFC 9110 token (a header name): one or more of A-Z a-z 0-9 !#$%&'*+-.^_`|~
constexpr bool is_http_token(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A header value that may go on the wire: no control byte but tab (so no line break), no DEL;
// bytes from 0x80 pass unchanged.
constexpr bool is_sendable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// True when every byte is a tab or in 0x20..0x7E: the only header values a lookup returns.
constexpr bool is_visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

}  // namespace signalyard::common
