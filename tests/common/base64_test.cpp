/*
 * Checks base64_encode against fixed pairs, then checks one long input against encodings of its
 * own short pieces.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace signalyard::common {
namespace {

TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    const char* encoded;
  };
  // The bytes FB FF 00 yield the 6-bit values 62, 63, 60 and 0, so "+/8A" covers both symbols of
  // the alphabet and a NUL byte.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
      {"user@example.com:p\xC3\xA4ss:w", "dXNlckBleGFtcGxlLmNvbTpww6Rzczp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.bytes), c.encoded) << c.bytes;
}

TEST(Base64, LongInputMatchesGroupByGroupEncoding) {
  // Longer than one internal chunk and not a multiple of 3.
  std::string bytes;
  for (int i = 0; i < 10'000; ++i) bytes += static_cast<char>(i * 7);
  const std::string encoded = base64_encode(bytes);
  // 10000 bytes are 3333 full groups and one byte over, so 3334 groups of 4 give 13336 characters.
  ASSERT_EQ(encoded.size(), 4 * ((bytes.size() + 2) / 3));
  // Every 3-byte group maps to its own 4 characters.
  for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3 * 997) {
    EXPECT_EQ(encoded.substr(i / 3 * 4, 4), base64_encode(bytes.substr(i, 3))) << i;
  }
  // The left-over byte sits alone in the last group, so its encoding includes the padding.
  EXPECT_EQ(encoded.substr(encoded.size() - 4), base64_encode(bytes.substr(bytes.size() - 1)));
}

}  // namespace
}  // namespace signalyard::common
