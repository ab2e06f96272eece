/*
 * Checks the digests that stand for long lists of expressions: a SHA-256 over lines, and for stage
 * three a count, a 256-bit sum and an exclusive or of one SHA-256 per text. Fixed strings pin down
 * the hex form and the accumulator's arithmetic. The stage3_digest tests then rely on that
 * accumulator: they build each text themselves, hash it with OpenSSL, fold it and compare the
 * results. Sum and exclusive or do not depend on the order of the texts, while the hash over lines
 * does. The last test covers the seeds that carry stage-one expressions into stage two.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "app_service/step3/default_generator.h"
#include "comparison.h"

namespace signalyard::duelbench {
namespace {

using Digest = unsigned char[32];

// Hashes the bytes in one call, so the expected value does not come from the line-by-line code
// under test.
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

TEST(Digests, Sha256LinesHashesEachLineWithALineFeed) {
  EXPECT_EQ(sha256_lines({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The second line has line feeds of its own and still gets one more at its end. The empty line
  // adds a lone line feed, and the last line is a two-byte UTF-8 character hashed as its bytes.
  std::vector<std::string> lines = {"a", "\n  multi\n  line\n", "", "\xC3\xA9"};
  EXPECT_EQ(sha256_lines(lines), sha256_hex("a\n\n  multi\n  line\n\n\n\xC3\xA9\n"));
}

TEST(Digests, Hex256WritesWordZeroFirstBigEndian) {
  // Each word takes 16 digits with leading zeros kept, so 0xFF fills the last word as
  // 00000000000000ff. Word 0 is written first although it is the least significant word of the
  // sum.
  EXPECT_EQ(hex256({0x0102030405060708ULL, 0, 0, 0xFFULL}),
            "0102030405060708"
            "0000000000000000"
            "0000000000000000"
            "00000000000000ff");
}

TEST(Digests, AccumulatorFoldsSumWithCarriesAndExclusiveOr) {
  struct Case {
    std::string name;
    std::vector<std::array<unsigned char, 32>> digests;
    std::string sum;
    std::string xor_;
  };
  std::array<unsigned char, 32> ones{};
  ones.fill(0xFF);
  std::array<unsigned char, 32> word0_max{};  // word 0 = 2^64 - 1, others 0
  // Bytes 0 to 7 of a digest form word 0 with the highest byte first. That is why the value 1 sits
  // in byte 7 below, and 2^63 of word 3 is the top bit of byte 24.
  for (int i = 0; i < 8; ++i) word0_max[i] = 0xFF;
  std::array<unsigned char, 32> word0_one{};  // word 0 = 1
  word0_one[7] = 1;
  std::array<unsigned char, 32> word3_top{};  // word 3 = 2^63
  word3_top[24] = 0x80;
  std::array<unsigned char, 32> mixed{};
  // The largest value is 31 * 7 + 1 = 218, so it fits a byte and all 32 bytes differ. A byte or
  // word put in the wrong place therefore shows.
  for (int i = 0; i < 32; ++i) mixed[i] = static_cast<unsigned char>(i * 7 + 1);

  const std::string zeros(64, '0');
  // The sum is taken modulo 2^256. All ones plus 1 is exactly 2^256 and leaves zero; all ones
  // twice is 2^256 - 2 after the wrap, so only word 0 ends in e; the top bit of word 3 twice is
  // again 2^256 and leaves zero.
  const std::vector<Case> cases = {
      {"none", {}, zeros, zeros},
      {"one digest is itself",
       {mixed},
       hex256({0x01080f161d242b32ULL, 0x3940474e555c636aULL, 0x71787f868d949ba2ULL,
               0xa9b0b7bec5ccd3daULL}),
       hex256({0x01080f161d242b32ULL, 0x3940474e555c636aULL, 0x71787f868d949ba2ULL,
               0xa9b0b7bec5ccd3daULL})},
      // The carry out of word 0 goes into word 1 (word 0 is the least significant).
      {"carry into word 1",
       {word0_max, word0_one},
       "0000000000000000"
       "0000000000000001"
       "0000000000000000"
       "0000000000000000",
       "fffffffffffffffe"
       "0000000000000000"
       "0000000000000000"
       "0000000000000000"},
      // Carries ripple through every word; the one out of word 3 is dropped.
      {"carry through all",
       {ones, ones},
       "fffffffffffffffe"
       "ffffffffffffffff"
       "ffffffffffffffff"
       "ffffffffffffffff",
       zeros},
      {"carry out of word 3 dropped", {word3_top, word3_top}, zeros, zeros},
      {"carry chain from one",
       {ones, word0_one},
       zeros,
       "fffffffffffffffe"
       "ffffffffffffffff"
       "ffffffffffffffff"
       "ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    Stage3Accumulator acc;
    // fold takes a reference to a plain array of 32 bytes. The cast views the std::array's
    // contiguous storage as one without copying.
    for (const auto& d : c.digests) acc.fold(reinterpret_cast<const Digest&>(*d.data()));
    const Step3Digest digest = acc.digest();
    EXPECT_EQ(digest.count, c.digests.size()) << c.name;
    EXPECT_EQ(digest.sum256, c.sum) << c.name;
    EXPECT_EQ(digest.xor256, c.xor_) << c.name;
  }
}

// Zero is written out as 64 digits, not as an empty string and not as the hash of no bytes.
TEST(Digests, StageThreeOfNothingIsZero) {
  const Step3Digest d = stage3_digest({});
  EXPECT_EQ(d.count, 0u);
  EXPECT_EQ(d.sum256, std::string(64, '0'));
  EXPECT_EQ(d.xor256, std::string(64, '0'));
}

TEST(Digests, StageThreeOfOneExpressionFoldsItsThirtyThreeTexts) {
  // Built here from the spelled-out templates, hashed one text at a time.
  const char* entries[] = {"ts_arg_max(volume, 5) == 0",
                           "ts_corr(close, volume, 252) <= 0",
                           "ts_mean(volume, 10) > ts_mean(volume, 60)",
                           "group_rank(ts_std_dev(returns, 60), sector) > 0.7",
                           "ts_zscore(returns, 60) > 2",
                           "ts_std_dev(returns, 5) > ts_std_dev(returns, 20)",
                           "ts_arg_max(close, 5) == 0",
                           "ts_corr(close, volume, 5) > 0.3",
                           "ts_corr(close, volume, 5) < 0.3",
                           "ts_corr(close, volume, 20) > 0",
                           "ts_regression(returns, ts_step(5), 5, lag = 0, rettype = 2) > 0"};
  const char* exits[] = {"abs(returns) > 0.1", "-1",
                         "days_from_last_change(ern3_pre_reptime) > 20"};
  const std::string expr = "group_rank(EXPR_like_name,densify(market))";
  Stage3Accumulator expected;
  // 11 entries times 3 exits give the 33 texts. The nesting of the loops does not affect the
  // result, because folding is independent of order.
  for (const char* entry : entries) {
    for (const char* exit : exits) {
      const std::string text = std::string("trade_when(") + entry + ", " + expr + ", " + exit + ")";
      unsigned char d[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
      // The buffer has room for the longest digest OpenSSL knows; the cast takes its first 32
      // bytes, the length of a SHA-256.
      expected.fold(reinterpret_cast<const Digest&>(d));
    }
  }
  const Step3Digest got = stage3_digest(std::vector<std::string>{expr});
  EXPECT_EQ(got.count, 33u);
  EXPECT_EQ(got.sum256, expected.digest().sum256);
  EXPECT_EQ(got.xor256, expected.digest().xor256);
}

TEST(Digests, StageThreeGivesTheSameDigestInAnyOrder) {
  // Neighbours sharing more than a 64-byte block, one a prefix of the next, a repeat, and a
  // shorter text after a longer one: each text's digest must not depend on the one before.
  const std::string long_head(90, 'x');
  // The list is in byte order: the text with 70 x and a y comes after those with 90 x, since y is
  // greater than x. The repeated text cancels itself in the exclusive or, but still counts twice
  // in the sum and the count.
  const std::vector<std::string> sorted = {"",
                                           "a",
                                           long_head,
                                           long_head + "1",
                                           long_head + "1",
                                           long_head + "12",
                                           long_head + "2",
                                           long_head.substr(0, 70) + "y",
                                           std::string(200, 'z')};
  Stage3Accumulator expected;
  for (const std::string& expr : sorted) {
    for (const auto& t : app_service::step3::step3_default_templates()) {
      const std::string text = t.fill(expr);
      unsigned char d[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
      expected.fold(reinterpret_cast<const Digest&>(d));
    }
  }
  std::vector<std::string> reversed(sorted.rbegin(), sorted.rend());
  // Reversing puts the longer text before its own prefix, the opposite of the sorted case. Both
  // must give 33 * 9 = 297 texts and the same digests.
  for (const auto& list : {sorted, reversed}) {
    const Step3Digest got = stage3_digest(list);
    EXPECT_EQ(got.count, 33 * sorted.size());
    EXPECT_EQ(got.sum256, expected.digest().sum256);
    EXPECT_EQ(got.xor256, expected.digest().xor256);
  }
}

// The ids come from the position in the list, so the order of stage one's output decides which
// expression is s1_0.
TEST(Digests, SeedsForStageTwo) {
  auto seeds = step2_seeds({"a", "b"});
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[0].alpha_id, "s1_0");
  EXPECT_EQ(seeds[1].alpha_id, "s1_1");
  EXPECT_EQ(seeds[1].expression, "b");
  EXPECT_EQ(seeds[1].decay, 5);
  EXPECT_FALSE(seeds[1].tag.has_value());
}

}  // namespace
}  // namespace signalyard::duelbench
