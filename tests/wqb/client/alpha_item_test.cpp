/*
 * Checks how the JSON answer for one alpha becomes a record and then the alpha handed to callers.
 * Parsing repairs a few loosely shaped members before the record is read, and a failure carries an
 * outer message plus its cause. Text that is not JSON and JSON that does not fit the record get
 * different outer messages. The repair step is also tested alone on parsed values, and the
 * conversion is tested by comparing fields and then the written JSON.
 */
#include "wqb/client/alpha_item.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wqb/client/alpha_test_bodies.h"

namespace signalyard::wqb::client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The caller's label for the request. The parser puts it into both outer messages, so the two
// texts below must name the same request.
constexpr const char* kLabel = "GET /alphas/A1";
constexpr const char* kNotJson = "failed to parse GET /alphas/A1 response";
constexpr const char* kNoAlpha =
    "failed to parse GET /alphas/A1 response after consultant-compatible sanitization";

// Supplies a valid id and settings but neither tags nor classifications, so that a case can leave
// them out or misshape them. With no members given, no comma is added.
std::string alpha_with(const std::string& members) {
  return R"({"id":"A1","settings":{})" + (members.empty() ? "" : "," + members) + "}";
}

TEST(AlphaItemReading, NormalisedSecondReading) {
  struct Case {
    std::string body;
    std::string error;  // outer message; empty: reads
    std::string cause;  // a part of the cause, when it matters
  };
  // Both lists are well formed here, so the author cases pass or fail on the author alone.
  const std::string lists = R"("tags":[],"classifications":[])";
  // An author sent as an object is reduced to the first of id, userId and name that holds a
  // string: with id 5 and name N the result is N. With id 5 alone nothing usable is left, the
  // object stays, and the read fails with a map where a string is expected. Lists that are null,
  // missing or of another kind become empty, but a real array is kept and its elements are still
  // checked, so a tag of 1 fails.
  const Case cases[] = {
      {test_bodies::kFullAlpha, "", ""},
      {alpha_with(lists + R"(,"author":{"id":"U1","userId":"U2","name":"N"})"), "", ""},
      {alpha_with(lists + R"(,"author":{"userId":"U2","name":"N"})"), "", ""},
      {alpha_with(lists + R"(,"author":{"id":5,"name":"N"})"), "", ""},
      {alpha_with(lists + R"(,"author":{"id":5})"), kNoAlpha,
       "author: invalid type: map, expected a string"},
      {alpha_with(lists + R"(,"author":{})"), kNoAlpha, "author: invalid type: map"},
      {alpha_with(lists + R"(,"author":7)"), kNoAlpha, "author: invalid type: integer `7`"},
      {alpha_with(R"("classifications":null)"), "", ""},
      {alpha_with(R"("tags":"a,b","classifications":{"id":"x"})"), "", ""},
      {alpha_with(R"("tags":[1],"classifications":[])"), kNoAlpha,
       "tags[0]: invalid type: integer `1`, expected a string"},
      {alpha_with(R"("is":{"checks":null},"os":{"sharpe":1},"prod":null,"train":5)"), kNoAlpha,
       "train: invalid type: integer `5`, expected struct AlphaPerformanceDto"},
      {alpha_with(R"("is":{"checks":null},"os":{"sharpe":1},"prod":null)"), "", ""},
      {R"({"tags":[],"classifications":[]})", kNoAlpha, "missing field `id`"},
      {R"({"id":"A1","tags":[],"classifications":[]})", kNoAlpha, "missing field `settings`"},
      {alpha_with(lists + R"(,"name":"a","name":"b")"), "", ""},
      {alpha_with(lists) + "\n\t ", "", ""},
      {alpha_with(lists) + " x", kNotJson, "trailing characters"},
      {alpha_with(lists) + "{}", kNotJson, "trailing characters"},
      {"", kNotJson, "EOF while parsing a value"},
      {"<html>502</html>", kNotJson, ""},
      {"null", kNoAlpha, "invalid type: null, expected struct AlphaItemDto"},
      {"5", kNoAlpha, "invalid type: integer `5`, expected struct AlphaItemDto"},
      {R"("A1")", kNoAlpha, R"(invalid type: string "A1", expected struct AlphaItemDto)"},
      // An array is not normalised: it reads by position only.
      {"[]", kNoAlpha, "invalid length 0, expected struct AlphaItemDto with 29 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto item = parse_alpha_item(c.body, kLabel);
    if (c.error.empty()) {
      EXPECT_TRUE(item.has_value()) << item.error().full_text();
      continue;
    }
    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(item.error().message(), c.error);
    // The chain holds the outer message and one cause, so index 1 below is the reader's detail.
    ASSERT_EQ(item.error().chain().size(), 2u);
    // An empty cause matches any text; the HTML case uses this to check the outer message alone.
    EXPECT_THAT(item.error().chain()[1], HasSubstr(c.cause));
  }

  // The table above shows only that these bodies read. The checks from here on look at what they
  // read as.
  const auto read = [](const std::string& body) { return parse_alpha_item(body, kLabel).value(); };
  const std::string lists_body = R"("tags":[],"classifications":[])";
  EXPECT_EQ(
      read(alpha_with(lists_body + R"(,"author":{"id":"U1","userId":"U2","name":"N"})")).author,
      "U1");
  EXPECT_EQ(read(alpha_with(lists_body + R"(,"author":{"userId":"U2","name":"N"})")).author, "U2");
  EXPECT_EQ(read(alpha_with(lists_body + R"(,"author":{"id":5,"name":"N"})")).author, "N");
  // The string a,b is not split into two tags: like the null beside it, it becomes an empty list.
  const AlphaItemDto reshaped = read(alpha_with(R"("tags":"a,b","classifications":null)"));
  EXPECT_TRUE(reshaped.tags.empty());
  EXPECT_TRUE(reshaped.classifications.empty());
  // Repairing the null checks list must not disturb the rest of the block, so sharpe stays 2. A
  // null block stays absent and is not turned into an empty one.
  const AlphaItemDto blocks =
      read(alpha_with(R"("is":{"checks":null,"sharpe":2},"os":{"sharpe":1},"prod":null)"));
  ASSERT_TRUE(blocks.is.has_value());
  EXPECT_EQ(blocks.is->sharpe, 2.0);
  EXPECT_TRUE(blocks.is->checks.empty());
  EXPECT_EQ(blocks.prod, std::nullopt);
  // The last value of a repeated key wins, here b after a null.
  EXPECT_EQ(read(alpha_with(lists_body + R"(,"name":null,"name":"b")")).name, "b");
}

// The repair edits the value in place and looks at the top level only, so the null tags inside
// extra stay. A missing classifications is added as an empty array, and a block that is an object
// gains an empty checks list, while the null os and the array in train are left alone. Wrong
// content such as the text in sharpe or settings also stays, for the record reader to refuse.
TEST(AlphaItemReading, NormalisationTouchesOnlyItsMembers) {
  auto value = nlohmann::json::parse(
      R"({"author":{"id":1,"userId":"U"},"tags":null,"is":{"sharpe":"x"},"os":null,
          "train":[1],"settings":"s","extra":{"tags":null}})");
  normalize_alpha_value(value);
  EXPECT_EQ(value, nlohmann::json::parse(
                       R"({"author":"U","tags":[],"classifications":[],
                           "is":{"sharpe":"x","checks":[]},"os":null,"train":[1],
                           "settings":"s","extra":{"tags":null}})"));
  // With no keys to look up, a root array comes back unchanged and gains no lists.
  auto array = nlohmann::json::parse("[1,2]");
  normalize_alpha_value(array);
  EXPECT_EQ(array, nlohmann::json::parse("[1,2]"));
}

TEST(AlphaItemConversion, MovesEveryFieldUnderItsOwnKey) {
  AlphaItemDto item = parse_alpha_item(test_bodies::kFullAlpha, kLabel).value();
  // The conversion below moves from item, so the comparison needs a copy taken beforehand.
  const AlphaItemDto copy = item;
  const BrainAlpha alpha = convert_alpha_item(std::move(item));
  EXPECT_EQ(alpha.id, copy.id);
  // Some members change their name on the way: type becomes alpha_type, is becomes is_metrics, and
  // the other blocks gain the same ending.
  EXPECT_EQ(alpha.alpha_type, copy.type);
  EXPECT_EQ(alpha.settings, copy.settings);
  EXPECT_EQ(alpha.regular, copy.regular);
  EXPECT_EQ(alpha.is_metrics, copy.is);
  EXPECT_EQ(alpha.os_metrics, copy.os);
  EXPECT_EQ(alpha.train_metrics, copy.train);
  EXPECT_EQ(alpha.test_metrics, copy.test);
  EXPECT_EQ(alpha.prod_metrics, copy.prod);
  EXPECT_EQ(alpha.pyramid_themes, copy.pyramid_themes);
  EXPECT_EQ(alpha.origin, copy.origin);

  // Written form: the 29 keys in order, nested records with their own keys in table order.
  const nlohmann::ordered_json written = json::to_value(alpha);
  // The keys come out in written order because ordered_json keeps it. A plain json object sorts
  // its keys and would hide a change of order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ElementsAre("id", "alphaType", "author", "settings", "regular", "dateCreated",
                          "dateSubmitted", "dateModified", "name", "favorite", "hidden", "color",
                          "category", "tags", "classifications", "grade", "stage", "status",
                          "isMetrics", "osMetrics", "trainMetrics", "testMetrics", "prodMetrics",
                          "competitions", "themes", "pyramids", "pyramidThemes", "team", "origin"));
  const std::string text = json::write(alpha);
  // The raw string needs the x delimiter, because the closing parenthesis and quote after open
  // would end a plain one.
  EXPECT_THAT(text, HasSubstr(R"x("regular":{"code":"rank(close / open)","description":"idea",)x"
                              R"("operatorCount":2})"));
  // Absent fields of a nested record are written as null and not left out.
  EXPECT_THAT(text, HasSubstr(R"({"name":"SELF_CORRELATION","result":"PENDING","limit":null,)"
                              R"("value":null,"date":null,"message":null,"competitions":null})"));
  // An absent block is a single null, while a block that is present without figures, as in the
  // next check, is written out with its keys.
  EXPECT_THAT(text, HasSubstr(R"("osMetrics":null)"));
  EXPECT_THAT(text, HasSubstr(R"("testMetrics":{"pnl":null,"bookSize":null,"longCount":null,)"));
  EXPECT_THAT(text, HasSubstr(R"("team":"solo","origin":"API"})"));
}

}  // namespace
}  // namespace signalyard::wqb::client
