// UTF-8 sequence checks for the JSON reader and writer.
#pragma once

#include <cstddef>
#include <string_view>

namespace signalyard::common::json::detail {

struct Utf8Sequence {
  bool valid;
  // Valid: the length of the sequence. Invalid: the length of its maximal ill-formed part
  // (at least 1), the bytes one U+FFFD replaces.
  std::size_t length;
};

// Checks the multi-byte sequence that starts at text[i] (a byte of 0x80 or above): shortest
// form only, no surrogates, nothing above U+10FFFF.
inline Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100u;
  };
  const unsigned lead = byte(0);
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {false, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned b = byte(k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {false, k};
  }
  return {true, need + 1};
}

}  // namespace signalyard::common::json::detail
