#include "common/expression_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace signalyard::common {
namespace {

TEST(ExpressionHash, MatchesKnownValues) {
  struct Case {
    std::string expression;
    const char* hash;
  };
  const Case cases[] = {
      {"", "30406ea523c53def"},  // the hash of the single byte 0xFF
      {"abc", "ef09e0f4895a251d"},
      {"rank(close)", "1888d68ad1ce5f78"},
      {"ts_mean(volume, 20)", "62d539031f9dcce9"},
      // 7, 8 and 15 bytes: the terminating 0xFF completes a word, starts one, or ends a second.
      {"abcdefg", "2295ef44bd078ae9"},
      {"abcdefgh", "5cd7657fa7f96c16"},
      {"abcdefghijklmno", "3f016393f7fd4069"},
      {"group_neutralize(ts_rank(close, 20), subindustry)", "d45d88996cf6f150"},
      {"rank(\xE6\x94\xB6\xE7\x9B\x8A)",
       "6f6a88ee21eec214"},  // multi-byte characters hash as UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_expression_hash(c.expression), c.hash) << c.expression;
  }
}

TEST(ExpressionHash, IgnoresEveryUnicodeWhiteSpaceCharacter) {
  const std::string expected = "1888d68ad1ce5f78";
  for (const std::string variant : {
           "rank( close )\n",
           "\xE3\x80\x80rank(close)\xC2\xA0",  // U+3000 and U+00A0
           "\trank\r(\x0B"
           "close\x0C)",  // ASCII controls that are white space
           "r\xC2\x85"
           "ank(\xE1\x9A\x80"
           "close)",  // U+0085, U+1680
           "rank\xE2\x80\x80(\xE2\x80\x8A"
           "close\xE2\x80\xA8)\xE2\x80\xA9",  // U+2000, 200A, 2028, 2029
           "rank(\xE2\x80\xAF"
           "close\xE2\x81\x9F)",  // U+202F, U+205F
       }) {
    EXPECT_EQ(compute_expression_hash(variant), expected) << variant;
  }
  EXPECT_EQ(compute_expression_hash("a b\tc"), compute_expression_hash("abc"));
}

TEST(ExpressionHash, KeepsEverythingElse) {
  const std::string base = compute_expression_hash("rank(close)");
  EXPECT_NE(compute_expression_hash("Rank(close)"), base);  // case is kept
  EXPECT_NE(compute_expression_hash("rank(close))"), base);
  // U+200B (zero width space) and U+180E are not white space.
  EXPECT_EQ(compute_expression_hash("\xE2\x80\x8B"
                                    "a"),
            "b262e87ac86cdb8b");
  EXPECT_NE(compute_expression_hash("rank(\xE1\xA0\x8E"
                                    "close)"),
            base);
}

}  // namespace
}  // namespace signalyard::common
