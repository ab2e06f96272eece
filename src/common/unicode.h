// Unicode White_Space handling, UTF-8 encoding and lossy UTF-8 decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace signalyard::common {

// One step of a strict UTF-8 decoder at text[pos] (pos < text.size()): shortest forms only,
// no surrogates, nothing above U+10FFFF. `length` is the bytes consumed: the whole character
// when `valid`, otherwise the maximal subpart of an ill-formed sequence (at least one byte),
// the bytes that one U+FFFD stands for.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Step decode_utf8_at(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of `cp` (REQUIRES: cp <= U+10FFFF; surrogates are written as they are).
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property (25 code points).
bool is_unicode_white_space(char32_t c);

// Leading and trailing White_Space removed. Input is UTF-8; invalid bytes are kept as they are.
std::string_view trim_white_space(std::string_view text);

// Every White_Space character removed, wherever it stands.
std::string remove_white_space(std::string_view text);

// Valid UTF-8 with every invalid sequence replaced by U+FFFD (as WHATWG's decoder does).
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace signalyard::common
