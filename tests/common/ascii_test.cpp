/*
 * Checks the ASCII helpers: case-blind comparison, two grades of header value check, and the HTTP
 * token check for names.
 */
#include "common/ascii.h"

#include <gtest/gtest.h>

namespace signalyard::common {
namespace {

TEST(AsciiCaseFolding, OnlyAsciiLettersFold) {
  // In UTF-8 É and é differ only in bit 0x20 of their last byte, just like ASCII letters, so
  // folding must test for a letter first.
  EXPECT_TRUE(ascii_iequals("UsEr-1", "user-1"));
  EXPECT_FALSE(ascii_iequals("É1", "é1"));
  EXPECT_FALSE(ascii_iequals("user", "user "));
  EXPECT_TRUE(ascii_iequals("", ""));
}

TEST(HeaderBytes, SendableAllowsHighBytesButNoControlsVisibleOnlyPrintableAscii) {
  struct Case {
    std::string_view value;
    bool sendable;
    bool visible;
  };
  // The explicit length 3 keeps the NUL inside the view; a plain literal would end at "a".
  const Case cases[] = {
      {"plain text\t!", true, true}, {"caf\xC3\xA9", true, false},
      {"a\r\nb", false, false},      {std::string_view("a\0b", 3), false, false},
      {"\x7F", false, false},        {"", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_sendable_header_value(c.value), c.sendable) << c.value;
    EXPECT_EQ(is_visible_header_value(c.value), c.visible) << c.value;
  }
  EXPECT_TRUE(is_http_token("X-Custom_1.a~"));
  EXPECT_FALSE(is_http_token(""));
  EXPECT_FALSE(is_http_token("Bad Name"));
  EXPECT_FALSE(is_http_token("colon:"));
}

}  // namespace
}  // namespace signalyard::common
