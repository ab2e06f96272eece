#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "common/json/writer.h"
#include "common/json_test_records.h"

namespace signalyard::common::json_test {
namespace {

TEST(JsonWriterFloat, ShortestFormWithFractionOrExponent) {
  struct Case {
    double x;
    const char* json;
    const char* query;
  };
  const Case cases[] = {
      {1.0, "1.0", "1"},
      {100.0, "100.0", "100"},
      {0.08, "0.08", "0.08"},
      {-0.5, "-0.5", "-0.5"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {14400.0, "14400.0", "14400"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123456.789, "123456.789", "123456.789"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {9007199254740993.0, "9007199254740992.0", "9007199254740992"},
      {1e16, "1e16", "10000000000000000"},
      {1.2345e20, "1.2345e20", "123450000000000000000"},
      {1e20, "1e20", "100000000000000000000"},
      {1e-5, "0.00001", "0.00001"},
      {1.25e-5, "0.0000125", "0.0000125"},
      {1e-6, "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {-2.5e-10, "-2.5e-10", "-0.00000000025"},
      {5e-324, "5e-324", nullptr},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_float(c.x), c.json) << c.json;
    if (c.query != nullptr) {
      EXPECT_EQ(json::format_query_float(c.x), c.query) << c.query;
    }
  }
  EXPECT_EQ(json::format_query_float(5e-324).substr(0, 8), "0.000000");
  EXPECT_EQ(json::format_query_float(5e-324).size(), 2u + 323u + 1u);
  EXPECT_EQ(json::format_float(std::nan("")), "NaN");
  EXPECT_EQ(json::format_query_float(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(JsonWriterFloat, EveryFormReadsBackExactly) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    double x = std::bit_cast<double>(random());
    if (!std::isfinite(x)) continue;
    if (i % 2 == 0) x = std::ldexp(static_cast<double>(random() % 1000000), -(i % 40));
    for (const std::string& text : {json::format_float(x), json::format_query_float(x)}) {
      double back = 0;
      const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
      ASSERT_TRUE(res.ec == std::errc() && res.ptr == text.data() + text.size()) << text;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << text;
    }
    auto via_reader = json::read_text<double>(json::format_float(x));
    ASSERT_TRUE(via_reader.has_value());
    ASSERT_EQ(*via_reader, x);
  }
}

TEST(JsonWriterString, EscapesLikeTheReaderExpects) {
  struct Case {
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      // Invalid UTF-8: each maximal ill-formed part becomes one U+FFFD.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE4\xB8", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(c.text), c.json);
  }
  // Whatever the writer produces, the strict reader takes back.
  for (const auto& c : cases) {
    EXPECT_TRUE(json::read_text<std::string>(json::write(c.text)).has_value()) << c.json;
  }
  EXPECT_EQ(json::read_text<std::string>(json::write(std::string("q\"\n\x01/"))),
            std::string("q\"\n\x01/"));
}

TEST(JsonWriterRecord, KeysInTableOrderAndNullForAbsent) {
  Item item;
  item.id = "a1";
  item.regular = Regular{"rank[x]", std::nullopt, -3};
  item.tags = {"t"};
  item.is =
      Block{std::nan(""), 9, {Check{"n", "PASS", 1.0, std::nullopt, {}, {}, std::vector<Named>{}}}};
  item.team = nlohmann::json::parse(R"({"z": 1, "a": [true, null, 2.5, -7]})");
  EXPECT_EQ(json::write(item),
            R"({"id":"a1","regular":{"code":"rank[x]","description":null,"operatorCount":-3},)"
            R"("favorite":null,"tags":["t"],"is":{"sharpe":null,"longCount":9,"checks":[)"
            R"({"name":"n","result":"PASS","limit":1.0,"value":null,"date":null,"message":null,)"
            R"("competitions":[]}]},"team":{"a":[true,null,2.5,-7],"z":1},"counts":null})");

  // What the writer produces reads back as the same record, and is what the value path gives.
  item.is->sharpe = 1.25;
  item.counts = std::map<std::string, std::int32_t>{{"b", 2}, {"a", -1}};
  EXPECT_EQ(json::write(item), json::dump(json::to_value(item)));
  auto back = json::read_text<Item>(json::write(item));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, item);
}

struct Status {
  std::optional<std::int32_t> limit;
  std::optional<std::string> note;
  std::uint64_t big = 0;
  std::int64_t small = 0;
  float ratio = 0;
};
auto json_record(json::Tag<Status>) {
  return json::record<Status>(
      "Status", json::field("limit", &Status::limit),
      json::field("note", &Status::note).omit_if_none(), json::field("big", &Status::big),
      json::field("small", &Status::small), json::field("ratio", &Status::ratio));
}

TEST(JsonWriterRecord, OmittedKeysIntegersAndHandBuiltValues) {
  Status s;
  s.big = std::numeric_limits<std::uint64_t>::max();
  s.small = std::numeric_limits<std::int64_t>::min();
  s.ratio = 0.5f;
  EXPECT_EQ(
      json::write(s),
      R"({"limit":null,"big":18446744073709551615,"small":-9223372036854775808,"ratio":0.5})");
  s.note = "";
  s.limit = 0;
  EXPECT_EQ(json::write(s).substr(0, 23), R"({"limit":0,"note":"","b)");
  EXPECT_EQ(json::write(s), json::dump(json::to_value(s)));

  // A hand-built result keeps insertion order and embeds records as they write themselves.
  nlohmann::ordered_json result;
  result["total"] = 2;
  result["items"] = nlohmann::ordered_json::array({json::to_value(Regular{"c", {}, 1})});
  result["ok"] = true;
  result["ratio"] = 100.0;
  result["missing"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::dump(result),
            R"({"total":2,"items":[{"code":"c","description":null,"operatorCount":1}],)"
            R"("ok":true,"ratio":100.0,"missing":null})");
  EXPECT_EQ(json::write(std::vector<std::optional<double>>{1.0, std::nullopt, 0.08}),
            "[1.0,null,0.08]");
  EXPECT_EQ(json::write(nlohmann::json::object()), "{}");
  EXPECT_EQ(json::write(std::vector<int>{}), "[]");
}

}  // namespace
}  // namespace signalyard::common::json_test
