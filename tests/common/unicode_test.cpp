#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace signalyard::common {
namespace {

constexpr char32_t kWhiteSpace[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
                                    0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};

TEST(UnicodeWhiteSpace, HoldsExactlyTheTwentyFiveCodePoints) {
  for (const char32_t c : kWhiteSpace)
    EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Look-alikes that are not White_Space: MONGOLIAN VOWEL SEPARATOR, ZERO WIDTH SPACE and
  // friends, BOM, and the neighbours of each range.
  for (const char32_t c : {0x180EU, 0x200BU, 0x200CU, 0x200DU, 0x2060U, 0xFEFFU, 0x0008U,
                           0x000EU, 0x001FU, 0x0021U, 0x0084U, 0x0086U, 0x00A1U, 0x1FFFU,
                           0x2027U, 0x202AU, 0x202EU, 0x2030U, 0x205EU, 0x2FFFU, 0x3001U}) {
    EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_unicode_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
}

struct TextCase {
  std::string_view input;
  std::string_view expected;
};

TEST(UnicodeWhiteSpace, TrimsBothEnds) {
  const TextCase cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},  // U+3000 .. U+00A0
      {"\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},          // U+200B stays
      {"\xFF ", "\xFF"},          // invalid bytes are kept
      {" \xE3\x80", "\xE3\x80"},  // a truncated U+3000 is not white space
      {"\xE3\x80 ", "\xE3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
}

TEST(UnicodeWhiteSpace, RemovesEveryOccurrence) {
  const TextCase cases[] = {
      {"r a\tn\nk\xE3\x80\x80(\xE2\x80\xA8"
       "c)",
       "rank(c)"},
      {"a \x80 b",
       "a\x80"
       "b"},  // invalid bytes are kept as they are
      {"\xE1\xA0\x8E\xE2\x80\x8B", "\xE1\xA0\x8E\xE2\x80\x8B"},
      {"\xC2\xA0\xC2\x85\xE1\x9A\x80\xE2\x80\xAF\xE2\x81\x9F", ""},
      {"\xC2 ", "\xC2"},  // a lead byte cut off by a space does not swallow it
  };
  for (const auto& c : cases) EXPECT_EQ(remove_white_space(c.input), c.expected) << c.input;
}

#define FFFD "\xEF\xBF\xBD"

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
  const TextCase cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xE6\x94\xB6\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xE6\x94\xB6\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\xFF", FFFD},
      {"\x80\xBF", FFFD FFFD},  // lone continuation bytes
      // Truncated sequences: one replacement for the whole valid prefix.
      {"a\xC3", "a" FFFD},
      {"\xE2\x82", FFFD},
      {"\xE2\x82"
       "a",
       FFFD "a"},
      {"\xF0\x9F\x98", FFFD},
      {"Hello \xF0\x90\x80World", "Hello " FFFD "World"},
      // Overlong forms: every byte is its own subpart.
      {"\xC0\x80", FFFD FFFD},
      {"\xC1\xBF", FFFD FFFD},
      {"\xE0\x80\x80", FFFD FFFD FFFD},
      {"\xF0\x80\x80\x80", FFFD FFFD FFFD FFFD},
      // Surrogates and code points above U+10FFFF.
      {"\xED\xA0\x80", FFFD FFFD FFFD},
      {"\xED\xBF\xBF"
       "x",
       FFFD FFFD FFFD "x"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF is fine
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"\xF5\x80", FFFD FFFD},
      // The standard's worked example.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lossy_utf8(c.input), c.expected) << c.input;
}

#undef FFFD

}  // namespace
}  // namespace signalyard::common
