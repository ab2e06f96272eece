/*
 * Decodes and encodes UTF-8 and builds white space handling and repair on one strict decoder. The
 * functions that scan text advance by the length decode_utf8_at reports, which is at least one
 * even for bad input, so their loops end. They differ in what they do with an invalid step:
 * is_valid_utf8 stops, to_lossy_utf8 substitutes, and the white space functions treat it as
 * ordinary content.
 */
#include "common/unicode.h"

#include <cstddef>
#include <cstdint>

namespace signalyard::common {
namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

}  // namespace

// The lead byte fixes the sequence length and the range of the next byte; each continuation byte
// then shifts in six bits. E2 82 AC starts as 0x02, becomes 0x82 and ends as 0x20AC.
Utf8Step decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte_at(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t needed = 0;    // continuation bytes after the lead
  unsigned char low = 0x80;  // allowed range of the first continuation byte
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (in_range(lead, 0xC2, 0xDF)) {
    needed = 1;
    value = lead & 0x1F;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    needed = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (in_range(lead, 0xF0, 0xF4)) {
    needed = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};  // stray continuation byte, C0/C1 or F5..FF
  }

  std::size_t length = 1;
  for (std::size_t k = 0; k < needed; ++k) {
    const std::size_t i = pos + length;
    if (i >= text.size()) return {0, length, false};  // truncated at the end of the input
    const unsigned char b = byte_at(i);
    // The narrowed range matters for the first continuation byte alone. E0 80 80 fails here with
    // length 1, and the two bytes left over are then strays of their own, so it counts as three
    // errors.
    const bool ok = k == 0 ? in_range(b, low, high) : in_range(b, 0x80, 0xBF);
    // The offending byte is not consumed, so the next step starts on it: in E2 41 the error covers
    // E2 and the letter A survives.
    if (!ok) return {0, length, false};
    value = (value << 6) | (b & 0x3F);
    ++length;
  }
  return {value, length, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step d = decode_utf8_at(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

namespace {

bool is_white_space_at(std::string_view text, std::size_t pos, std::size_t* length) {
  const Utf8Step d = decode_utf8_at(text, pos);
  *length = d.length;
  return d.valid && is_unicode_white_space(d.code_point);
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t length = 0;
  while (begin < text.size() && is_white_space_at(text, begin, &length)) begin += length;

  // Walk forward once more to find the end of the last character that is not white space;
  // walking backwards would need to resynchronise inside ill-formed bytes.
  std::size_t end = begin;
  // The call in the body sets length before the increment reads it. An invalid sequence moves end
  // as well, and text of white space alone leaves end at begin, which gives an empty view.
  for (std::size_t pos = begin; pos < text.size(); pos += length) {
    if (!is_white_space_at(text, pos, &length)) end = pos + length;
  }
  return text.substr(begin, end - begin);
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t length = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += length) {
    if (!is_white_space_at(text, pos, &length)) out.append(text.substr(pos, length));
  }
  return out;
}

std::string to_lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  // A first estimate: one invalid byte grows into three, so the string may still have to
  // reallocate.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step d = decode_utf8_at(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      out.append(kReplacement);
    }
    pos += d.length;
  }
  return out;
}

// Each limit is the first code point that needs one more byte. 0x20AC takes three: 0xE0 | 0x02,
// 0x80 | 0x02 and 0x80 | 0x2C, which is E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace signalyard::common
