/*
 * Exercises a JSON reader by turning small literal documents into C++ records, scalars, lists and
 * variants, and comparing the results or exact error messages. Input takes two routes: read_text
 * goes straight from text to the type, while parse_value builds a generic value that read_value
 * then converts. The helpers run a document through one or both routes. The routes agree on good
 * input but differ by design in some errors: the text route adds a line and column and refuses
 * repeated record keys, while the value route does neither. Tests keep no state between them, so
 * they can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/json_test_records.h"

namespace signalyard::common::json_test {
namespace {

using ::testing::HasSubstr;

// Reads from text, and from the parsed value, and expects both to give the same record.
Item read_both(const std::string& text) {
  // The checks here are EXPECT rather than ASSERT because gtest's fatal macros cannot be used in a
  // function that returns a value. The streamed error() is evaluated only when its check fails, so
  // a successful result is not asked for an error.
  auto from_text = json::read_text<Item>(text);
  EXPECT_TRUE(from_text.has_value()) << text << "\n" << from_text.error().message();
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << value.error().message();
  auto from_value = json::read_value<Item>(*value);
  EXPECT_TRUE(from_value.has_value()) << from_value.error().message();
  // Without this return, a failed read would be dereferenced below. The caller gets a default Item
  // instead, and the test is already marked as failed.
  if (!from_text || !from_value) return {};
  EXPECT_EQ(*from_text, *from_value) << text;
  return *from_text;
}

// Returns the message of a text read that must fail. If the read succeeds, the test is marked as
// failed and an empty string comes back, so error() is not called on a result that holds a record.
std::string text_error(const std::string& text) {
  auto r = json::read_text<Item>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message();
}

// Gives the value-route message for the same kind of input as text_error. The text must itself be
// well-formed JSON, because parsing is expected to succeed and only the conversion to Item to
// fail; syntax faults therefore belong with text_error.
std::string value_error(const std::string& text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << value.error().message();
  if (!value) return {};
  auto r = json::read_value<Item>(*value);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message();
}

// Fills the seven fields of Item at once, so optional, list, map, nested record and raw value
// readers are checked together through both routes.
TEST(JsonReaderRecord, ReadsNestedRecordsListsMapsAndRawValues) {
  const Item item = read_both(R"({
    "id": "a1", "regular": {"code": "rank[x]", "description": null, "operatorCount": -3},
    "favorite": false, "tags": ["t1", "", "t\u00e9\n"],
    "is": {"sharpe": 2, "longCount": -5,
           "checks": [{"name": "LOW_SHARPE", "limit": 1.25, "value": " 1.8 ",
                       "competitions": [{"id": "c1"}]},
                      {"name": "X", "limit": "5%", "value": true}]},
    "team": {"b": [1, 2.5, null], "a": "x"}, "counts": {"k": 1, "j": -2}
  })");
  EXPECT_EQ(item.id, "a1");
  EXPECT_EQ(item.regular, (Regular{"rank[x]", std::nullopt, -3}));
  EXPECT_EQ(item.favorite, false);
  EXPECT_EQ(item.tags, (std::vector<std::string>{"t1", "", "t\xC3\xA9\n"}));
  ASSERT_TRUE(item.is.has_value());
  // The document holds the integer 2; a field of type double takes whole numbers as well as
  // fractions.
  EXPECT_EQ(item.is->sharpe, 2.0);
  EXPECT_EQ(item.is->long_count, -5);
  ASSERT_EQ(item.is->checks.size(), 2u);
  EXPECT_EQ(item.is->checks[0].limit, 1.25);
  // This value is the text " 1.8 " in the document. lenient_float trims the blanks and parses the
  // rest, whereas sharpe, a plain double, would refuse a string.
  EXPECT_EQ(item.is->checks[0].value, 1.8);
  EXPECT_EQ(item.is->checks[0].competitions, (std::vector<Named>{{"c1", std::nullopt}}));
  // For "5%" the number parse stops at the percent sign, so lenient_float gives none. The boolean
  // in value is neither number nor string and also ends as none.
  EXPECT_EQ(item.is->checks[1].limit, std::nullopt);
  EXPECT_EQ(item.is->checks[1].value, std::nullopt);
  // The keys are in a different order from the input on purpose: objects compare by content, not
  // by the order in which they were written.
  EXPECT_EQ(item.team, nlohmann::json::parse(R"({"a":"x","b":[1,2.5,null]})"));
  EXPECT_EQ(item.counts, (std::map<std::string, std::int32_t>{{"j", -2}, {"k", 1}}));
}

TEST(JsonReaderRecord, MissingAndNullFields) {
  // Only id and tags are needed in the object form. The other five members of Item are
  // std::optional, so their keys may be left out.
  const Item minimal = read_both(R"({"id": "", "tags": []})");
  EXPECT_EQ(minimal, (Item{"", {}, {}, {}, {}, {}, {}}));

  const Item nulls = read_both(
      R"({"id": "x", "tags": [], "regular": null, "favorite": null, "is": null, "team": null})");
  // An explicit null in an optional field has the same result as a missing key.
  EXPECT_FALSE(nulls.regular || nulls.favorite || nulls.is || nulls.team);

  // Empty records differ from absent ones; a defaulted list is empty when its key is missing.
  const Item empty = read_both(R"({"id": "x", "tags": [], "regular": {}, "is": {}})");
  EXPECT_EQ(empty.regular, Regular{});
  EXPECT_EQ(empty.is, Block{});

  struct Case {
    const char* text;
    const char* message;
  };
  // The column is that of the last character consumed. A missing field is found at the closing
  // brace, so `{"tags": []}` reports column 12, and a wrong null reports its final letter. With
  // several fields missing, the first declared is named, as `{}` shows with `id`. The checks row
  // shows that a default covers a missing key but not an explicit null.
  const Case cases[] = {
      {R"({"tags": []})", "missing field `id` at line 1 column 12"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id": "x"})", "missing field `tags` at line 1 column 11"},
      {R"({"id": null, "tags": []})",
       "id: invalid type: null, expected a string at line 1 column 11"},
      {R"({"id": "x", "tags": null})",
       "tags: invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"id": "x", "tags": [], "is": {"checks": null}})",
       "is.checks: invalid type: null, expected a sequence at line 1 column 45"},
      {R"(null)", "invalid type: null, expected struct Item at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Item at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error(c.text), c.message) << c.text;
  }
  // The value form reports the same faults without a position.
  EXPECT_EQ(value_error(R"({"tags": []})"), "missing field `id`");
  EXPECT_EQ(value_error(R"({"id": "x", "tags": [], "is": {"checks": null}})"),
            "is.checks: invalid type: null, expected a sequence");
}

TEST(JsonReaderRecord, WrongTypesAreErrorsNamingTheField) {
  // Each row supplies one faulty field, and the expected message starts with the path to it:
  // member names joined by dots, list indexes in brackets and map keys like member names, as in
  // is.checks[0].name or counts.b.
  struct Case {
    const char* fields;  // added to {"id": "x", "tags": [], ...}
    const char* message;
  };
  const Case cases[] = {
      {R"("favorite": 1)", "favorite: invalid type: integer `1`, expected a boolean"},
      {R"("favorite": "true")", "favorite: invalid type: string \"true\", expected a boolean"},
      {R"("tags": ["a", 5])", "tags[1]: invalid type: integer `5`, expected a string"},
      {R"("regular": {"code": 12})", "regular.code: invalid type: integer `12`, expected a string"},
      {R"("regular": 7)", "regular: invalid type: integer `7`, expected struct Regular"},
      {R"("is": {"sharpe": "1.5"})", "is.sharpe: invalid type: string \"1.5\", expected f64"},
      {R"("is": {"checks": [{"name": []}]})",
       "is.checks[0].name: invalid type: sequence, expected a string"},
      {R"("is": {"checks": {}})", "is.checks: invalid type: map, expected a sequence"},
      {R"("counts": {"a": 1, "b": 2.0})",
       "counts.b: invalid type: floating point `2.0`, expected i32"},
      {R"("counts": [])", "counts: invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    // A row that brings its own tags must not get the standard one too. The text route would then
    // stop at the repeated key and hide the type error being tested.
    const bool has_tags = std::string(c.fields).find("\"tags\"") != std::string::npos;
    const std::string text =
        std::string(has_tags ? R"({"id": "x", )" : R"({"id": "x", "tags": [], )") + c.fields + "}";
    EXPECT_THAT(text_error(text), HasSubstr(c.message)) << text;
    // Only the start of the position is checked, since the column changes with the length of each
    // row. The value route has no position, so its message is compared whole.
    EXPECT_THAT(text_error(text), HasSubstr(" at line 1 column ")) << text;
    EXPECT_EQ(value_error(text), c.message) << text;
  }
}

TEST(JsonReaderRecord, UnknownKeysAreSkippedAndKeysMatchExactly) {
  const Item item = read_both(R"({
    "extra": {"deep": [1, {"x": null}]}, "extra": 5, "ID": 7, "Tags": "no",
    "id": "x", "\u0074ags": ["escaped key"], "regular": {"Code": 1, "code": "c"}
  })");
  EXPECT_EQ(item.id, "x");
  EXPECT_EQ(item.tags, std::vector<std::string>{"escaped key"});
  EXPECT_EQ(item.regular, (Regular{"c", std::nullopt, std::nullopt}));
  // Skipped values must still be well-formed.
  EXPECT_EQ(text_error(R"({"id": "x", "tags": [], "extra": [1,]})"),
            "trailing comma at line 1 column 37");
}

TEST(JsonReaderRecord, DuplicateKeyFailsInTextAndLastWinsInValue) {
  // The first code is null on purpose. A repeat must be noticed because the key was already seen,
  // not because the member already holds a value.
  const std::string first_null =
      R"({"id": "x", "tags": [], "regular": {"code": null, "code": "b"}})";
  // Column 56 is the end of the second "code" key, so the repeat is reported before its value is
  // read.
  EXPECT_EQ(text_error(first_null), "regular: duplicate field `code` at line 1 column 56");
  EXPECT_EQ(text_error(R"({"id": "x", "tags": [], "id": "y"})"),
            "duplicate field `id` at line 1 column 28");
  // A repeated lenient field is still a duplicate.
  EXPECT_THAT(text_error(R"({"id":"x","tags":[],"is":{"checks":[{"limit":null,"limit":1}]}})"),
              HasSubstr("is.checks[0]: duplicate field `limit`"));

  const Item item = read_both(R"({"id": "x", "tags": [], "regular": {"code": "b"}})");
  // parse_value keeps one entry per key, the last. By the time read_value runs, only "b" is left
  // and no repeat can be detected, so the result equals the record read from the document without
  // the repeat.
  auto value = json::parse_value(first_null);
  ASSERT_TRUE(value.has_value());
  auto last = json::read_value<Item>(*value);
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(*last, item);
}

TEST(JsonReaderRecord, IntegersMustBeWholeAndInRange) {
  struct Case {
    const char* number;
    std::optional<std::int32_t> expected;  // none: error
    const char* message;
  };
  // The two kinds of error separate form from range. A fraction or exponent makes a number
  // floating point, so 3.0 and 1e3 are type errors although they are whole. 2147483648 is an
  // integer one above the i32 maximum, hence an invalid value. 18446744073709551616 is 2^64, which
  // no 64-bit integer holds, so it is treated as floating point and gives a type error again.
  const Case cases[] = {
      {"-3", -3, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", std::numeric_limits<std::int32_t>::min(), ""},
      {"2.5", std::nullopt, "invalid type: floating point `2.5`, expected i32"},
      {"3.0", std::nullopt, "invalid type: floating point `3.0`, expected i32"},
      {"1e3", std::nullopt, "invalid type: floating point `1000.0`, expected i32"},
      {"\"5\"", std::nullopt, "invalid type: string \"5\", expected i32"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected i32"},
      {"2147483648", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", std::nullopt, "invalid value: integer `-2147483649`, expected i32"},
      {"18446744073709551616", std::nullopt,
       "invalid type: floating point `1.8446744073709552e19`, expected i32"},
  };
  // Both routes are run directly rather than through the helpers, because a row may expect either
  // success or failure. The message column is used only for rows without an expected number.
  for (const auto& c : cases) {
    const std::string text =
        std::string(R"({"id":"x","tags":[],"regular":{"operatorCount":)") + c.number + "}}";
    auto from_text = json::read_text<Item>(text);
    auto value = json::parse_value(text);
    ASSERT_TRUE(value.has_value()) << text;
    auto from_value = json::read_value<Item>(*value);
    if (c.expected) {
      ASSERT_TRUE(from_text.has_value()) << from_text.error().message();
      ASSERT_TRUE(from_value.has_value()) << from_value.error().message();
      EXPECT_EQ(from_text->regular->operator_count, c.expected);
      EXPECT_EQ(from_value->regular->operator_count, c.expected);
    } else {
      ASSERT_FALSE(from_text.has_value()) << text;
      ASSERT_FALSE(from_value.has_value()) << text;
      const std::string message = std::string("regular.operatorCount: ") + c.message;
      EXPECT_THAT(from_text.error().message(), HasSubstr(message + " at line 1 column "));
      EXPECT_EQ(from_value.error().message(), message);
    }
  }
}

TEST(JsonReaderScalar, IntegerWidthsAndFloats) {
  // The ends of the 64-bit ranges must come through exactly; a detour through double would round
  // them.
  EXPECT_EQ(json::read_text<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json::read_text<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  // One above the i64 maximum still fits an unsigned 64-bit integer, so the error is about range,
  // not type. Column 19 is the last of its 19 digits.
  EXPECT_EQ(json::read_text<std::int64_t>("9223372036854775808").error().message(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(json::read_text<std::uint32_t>("-1").error().message(),
            "invalid value: integer `-1`, expected u32 at line 1 column 2");
  EXPECT_EQ(json::read_text<std::uint8_t>("256").error().message(),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  // The value is built directly, without any text, so the message carries no position.
  EXPECT_EQ(json::read_value<std::int16_t>(nlohmann::json(-40000)).error().message(),
            "invalid value: integer `-40000`, expected i16");

  struct Case {
    const char* text;
    double expected;
  };
  // Integers are accepted for a double, even 2^64, which is too large for the integer types but is
  // an exact double. 1e-400 is too small to represent and becomes 0.0 without an error.
  const Case floats[] = {
      {"14400", 14400.0},
      {"14399.5", 14399.5},
      {"-0.08", -0.08},
      {"1E2", 100.0},
      {"1e-400", 0.0},
      {"0.1e1", 1.0},
      {"18446744073709551616", 18446744073709551616.0},
  };
  for (const auto& c : floats) {
    auto r = json::read_text<double>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // Overflow is not treated like underflow: a number too large for a double is an error, not
  // infinity.
  EXPECT_EQ(json::read_text<double>("1e400").error().message(),
            "number out of range at line 1 column 5");
  // A plain double does not convert numeric text; that takes a custom reader such as
  // lenient_float.
  EXPECT_EQ(json::read_text<double>("\"0.08\"").error().message(),
            "invalid type: string \"0.08\", expected f64 at line 1 column 6");
  EXPECT_EQ(json::read_text<double>("null").error().message(),
            "invalid type: null, expected f64 at line 1 column 4");
}

TEST(JsonReaderRecord, ArrayFormReadsByPosition) {
  // Array elements are matched to fields in the order of the json::field calls in json_record.
  // Here "x" goes to id, the first inner array to regular, true to favorite, ["t"] to tags and
  // [1.5, 2] to is. Reordering those calls changes what this input means.
  const Item item = read_both(R"(["x", ["a", null, 4], true, ["t"], [1.5, 2], null, null])");
  EXPECT_EQ(item.id, "x");
  EXPECT_EQ(item.regular, (Regular{"a", std::nullopt, 4}));
  EXPECT_EQ(item.favorite, true);
  // The block's trailing `checks` has a default, so two of its three positions suffice.
  EXPECT_EQ(item.is, (Block{1.5, 2, {}}));

  struct Case {
    const char* regular;
    const char* text_message;
    const char* value_message;  // the value form's, when it differs
  };
  // In the array form even an optional field needs its position, with null standing for none; only
  // a default allows leaving it out. So ["a"] fails for Regular, although {"code": "a"} is a valid
  // object. With four elements the text route stops after the third and sees leftover characters,
  // while the value route knows the full length.
  const Case cases[] = {
      {R"(["a"])", "regular: invalid length 1, expected struct Regular with 3 elements", nullptr},
      {R"([])", "regular: invalid length 0, expected struct Regular with 3 elements", nullptr},
      {R"(["a", null, 4, 5])", "regular: trailing characters",
       "regular: invalid length 4, expected fewer elements in array"},
      {R"(["a", null, 4,])", "regular: trailing comma", nullptr},
      {R"(["a", null, 2.5])",
       "regular.operatorCount: invalid type: floating point `2.5`, expected i32", nullptr},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"id":"x","tags":[],"regular":)") + c.regular + "}";
    EXPECT_THAT(text_error(text), HasSubstr(std::string(c.text_message) + " at line 1")) << text;
    if (c.value_message != nullptr) {
      EXPECT_EQ(value_error(text), c.value_message) << text;
    } else if (std::string(c.text_message) != "regular: trailing comma") {
      EXPECT_EQ(value_error(text), c.text_message) << text;
    }
  }

  // Positions with a default may be left out only at the end; the first missing position
  // without one is the one reported.
  const auto checks = [](const char* check) {
    return std::string(R"({"id":"x","tags":[],"is":{"checks":[)") + check + "]}}";
  };
  // Two elements are given, yet the reported length is 4. Positions 0 and 1 are filled, limit and
  // value at 2 and 3 take their defaults, and date at 4 is the first position that cannot be left
  // out.
  EXPECT_THAT(text_error(checks(R"(["n", "PASS"])")),
              HasSubstr("invalid length 4, expected struct Check with 7 elements"));
  // A third element fills limit, but the first missing position without a default is still date,
  // so the length stays 4.
  EXPECT_EQ(value_error(checks(R"(["n", "PASS", 1])")),
            "is.checks[0]: invalid length 4, expected struct Check with 7 elements");
  const Item full = read_both(checks(R"(["n", "PASS", "2", null, "d", "m", []])"));
  EXPECT_EQ(full.is->checks.at(0),
            (Check{"n", "PASS", 2.0, std::nullopt, "d", "m", std::vector<Named>{}}));
  EXPECT_THAT(text_error(R"(["x", null, null, [], [1, 2, [], 4]])"),
              HasSubstr("is: trailing characters"));
  // regular is optional but has no default, so the array is refused at position 1 even though null
  // there would have been accepted.
  EXPECT_EQ(text_error(R"(["x"])"),
            "invalid length 1, expected struct Item with 7 elements at line 1 column 5");
}

TEST(JsonReaderRecord, CustomReaderSeesEveryValue) {
  const std::string base = R"({"id":"x","tags":[],"is":{"checks":[{"limit":)";
  struct Case {
    const char* limit;
    std::optional<double> expected;
  };
  // The limit field uses lenient_float, which is handed the parsed value whatever its type,
  // objects and null included. What it cannot use becomes none instead of a type error.
  const Case cases[] = {{"1", 1.0},
                        {"\" 1.8 \"", 1.8},
                        {"\"5%\"", std::nullopt},
                        {"\"\"", std::nullopt},
                        {"false", std::nullopt},
                        {"{\"a\":[1]}", std::nullopt},
                        {"null", std::nullopt}};
  for (const auto& c : cases) {
    const Item item = read_both(base + c.limit + "}]}}");
    ASSERT_TRUE(item.is.has_value()) << c.limit;
    EXPECT_EQ(item.is->checks.at(0).limit, c.expected) << c.limit;
  }
  // The value is still parsed strictly in text.
  EXPECT_THAT(text_error(base + "1e999}]}}"), HasSubstr("number out of range"));
}

// Level has no json_record of its own, so the field that holds it depends on read_level.
struct Level {
  int value = 0;
  friend bool operator==(const Level&, const Level&) = default;
};
struct Leveled {
  Level level;
  std::optional<std::int32_t> percent;
};
// A custom reader that can fail returns a Result. Its error carries neither path nor position; the
// expected message below shows the field name and, in text, the line and column being added around
// it. Strings other than "high" are refused too.
Result<Level> read_level(const nlohmann::json& v) {
  if (v.is_string() && v.get_ref<const std::string&>() == "high") return Level{2};
  return tl::unexpected(json::invalid_type(v, "a level name"));
}
// A custom reader without a failure channel of its own returns an optional, where none means the
// value was not understood. For "35%" the last character is cut off and 35 is returned.
std::optional<std::int32_t> read_percent(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int32_t>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (!s.empty() && s.back() == '%') return std::stoi(s.substr(0, s.size() - 1));
  }
  return std::nullopt;
}
auto json_record(json::Tag<Leveled>) {
  return json::record<Leveled>("Leveled",
                               json::field("level", &Leveled::level).read_with(read_level),
                               json::field("percent", &Leveled::percent).read_with(read_percent));
}

TEST(JsonReaderRecord, CustomReaderErrorsAndConversions) {
  auto ok = json::read_text<Leveled>(R"({"level": "high", "percent": "35%"})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->level, Level{2});
  EXPECT_EQ(ok->percent, 35);

  auto bad = json::read_text<Leveled>(R"({"percent": 1,
 "level": 3})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "level: invalid type: integer `3`, expected a level name at line 2 column 11");
  // Without or_default(), a custom-read field that is not optional is required.
  EXPECT_EQ(json::read_text<Leveled>(R"({"percent": 1})").error().message(),
            "missing field `level` at line 1 column 14");
}

// A member given either as a text or as a record.
struct WithUser {
  std::variant<std::string, Named> user;
  // The optional wraps the variant, so a missing key or null gives none. The plain variant in user
  // accepts neither.
  std::optional<std::variant<std::string, Named>> maybe;
  friend bool operator==(const WithUser&, const WithUser&) = default;
};
auto json_record(json::Tag<WithUser>) {
  return json::record<WithUser>("WithUser", json::field("user", &WithUser::user),
                                json::field("maybe", &WithUser::maybe));
}

TEST(JsonReaderVariant, TheValueTypePicksTheAlternative) {
  struct Case {
    const char* text;
    WithUser expected;
  };
  // A JSON string selects the text alternative, while an object or array selects Named, in its
  // keyed or positional form. The choice rests on the JSON type and not on the contents: `{}`
  // gives a Named with both members none, and the unknown key x is skipped.
  const Case cases[] = {
      {R"({"user": "u1"})", {"u1", std::nullopt}},
      {R"({"user": {"id": "a", "name": "n", "x": 1}})", {Named{"a", "n"}, std::nullopt}},
      {R"({"user": ["a", null], "maybe": null})", {Named{"a", std::nullopt}, std::nullopt}},
      {R"({"user": {}, "maybe": "m"})", {Named{}, "m"}},
      {R"({"user": "", "maybe": {"name": "b"}})", {"", Named{std::nullopt, "b"}}},
  };
  for (const auto& c : cases) {
    auto from_text = json::read_text<WithUser>(c.text);
    ASSERT_TRUE(from_text.has_value()) << c.text << "\n" << from_text.error().message();
    EXPECT_EQ(*from_text, c.expected) << c.text;
    auto from_value = json::read_value<WithUser>(*json::parse_value(c.text));
    ASSERT_TRUE(from_value.has_value()) << c.text << "\n" << from_value.error().message();
    EXPECT_EQ(*from_value, c.expected) << c.text;
  }
  // Writing gives the held alternative.
  EXPECT_EQ(json::write(WithUser{Named{"a", std::nullopt}, "m"}),
            R"({"user":{"id":"a","name":null},"maybe":"m"})");
}

TEST(JsonReaderVariant, ValuesNoAlternativeTakesAreErrorsNamingTheField) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The message lists the alternatives only when the JSON type fits none of them. An object has
  // already selected Named, so a bad id inside it is reported as user.id with the ordinary string
  // error.
  const Case cases[] = {
      {R"({"user": 5})", "user: invalid type: integer `5`, expected a string or struct Named"},
      {R"({"user": null})", "user: invalid type: null, expected a string or struct Named"},
      {R"({"user": "x", "maybe": true})",
       "maybe: invalid type: boolean `true`, expected a string or struct Named"},
      {R"({"user": {"id": 3}})", "user.id: invalid type: integer `3`, expected a string"},
      {R"({"maybe": "m"})", "missing field `user`"},
  };
  for (const auto& c : cases) {
    auto from_text = json::read_text<WithUser>(c.text);
    ASSERT_FALSE(from_text.has_value()) << c.text;
    EXPECT_THAT(from_text.error().message(), HasSubstr(std::string(c.message) + " at line 1"))
        << c.text;
    auto from_value = json::read_value<WithUser>(*json::parse_value(c.text));
    ASSERT_FALSE(from_value.has_value()) << c.text;
    EXPECT_EQ(from_value.error().message(), c.message) << c.text;
  }
}

TEST(JsonReaderVariant, DuplicateKeyInsideTheRecordFailsInTextAndLastWinsInValue) {
  const std::string text = R"({"user": {"id": "a", "id": "b"}})";
  auto from_text = json::read_text<WithUser>(text);
  ASSERT_FALSE(from_text.has_value());
  // Choosing an alternative must not lose the text route's duplicate check or its position: column
  // 25 is the end of the second "id" key.
  EXPECT_EQ(from_text.error().message(), "user: duplicate field `id` at line 1 column 25");
  auto from_value = json::read_value<WithUser>(*json::parse_value(text));
  ASSERT_TRUE(from_value.has_value()) << from_value.error().message();
  EXPECT_EQ(*from_value, (WithUser{Named{"b", std::nullopt}, std::nullopt}));
}

TEST(JsonReaderText, TrailingTextAndSyntaxErrors) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"id": "x", "tags": []} x)", "trailing characters at line 1 column 25"},
      {R"({"id": "x", "tags": []}{})", "trailing characters at line 1 column 24"},
      {R"({"id": "x", "tags": [])", "EOF while parsing an object at line 1 column 22"},
      {R"({"id" "x"})", "expected `:` at line 1 column 7"},
      {R"({"id": "x",})", "trailing comma at line 1 column 12"},
      {R"({"id": "x" "tags": []})", "expected `,` or `}` at line 1 column 12"},
      {R"({id: 1})", "key must be a string at line 1 column 2"},
      {R"({"id": "x", "tags": [01]})", "tags[0]: invalid number at line 1 column 23"},
      {R"({"id": "x", "tags": [], "favorite": tru})",
       "favorite: expected ident at line 1 column 40"},
      {R"({"id": "x", "tags": [], "x": -})", "invalid number at line 1 column 31"},
      {R"({"id": "\x"})", "id: invalid escape at line 1 column 10"},
      {R"({"id": "\ud800"})", "id: unexpected end of hex escape at line 1 column 15"},
      {R"({"id": "\udc00"})", "id: lone leading surrogate in hex escape at line 1 column 14"},
      {"{\"id\": \"a\xff\"}", "id: invalid unicode code point at line 1 column 10"},
      {"{\"id\": \"a\xe4\xb8\"}", "id: invalid unicode code point at line 1 column 11"},
      {"{\"id\": \"a\tb\"}",
       "id: control character (\\u0000-\\u001F) found while parsing a "
       "string at line 1 column 10"},
      {"{\n  \"id\": \"x\",\n  \"tags\": 5\n}",
       "tags: invalid type: integer `5`, expected a sequence at line 3 column 11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error(c.text), c.message) << c.text;
  }
  // White space after the document is fine; so are escapes and surrogate pairs.
  const Item item = read_both(" {\"id\": \"\\ud83d\\ude00 \\\"/\\/\\\\\", \"tags\": []} \r\n\t");
  EXPECT_EQ(item.id, "\xF0\x9F\x98\x80 \"//\\");
  // Invalid UTF-8 is rejected in skipped values too.
  EXPECT_THAT(text_error("{\"id\": \"x\", \"tags\": [], \"other\": \"\xc0\xaf\"}"),
              HasSubstr("invalid unicode code point"));
}

TEST(JsonReaderText, NestingLimit) {
  // Wraps inner in the given number of array levels, so nested(2, "1") is [[1]].
  const auto nested = [](int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // The record is level 1, so its raw field may hold 126 more levels, not 127.
  const auto with_team = [&](int levels) {
    return R"({"id": "x", "tags": [], "team": )" + nested(levels, "1") + "}";
  };
  // The deepest accepted nesting is 127 levels. The record's own brace uses one, so 126 arrays
  // reach the limit exactly and 127 exceed it.
  EXPECT_TRUE(json::read_text<Item>(with_team(126)).has_value());
  EXPECT_THAT(text_error(with_team(127)), HasSubstr("team: recursion limit exceeded at line 1"));
  // Skipped values count too.
  EXPECT_THAT(text_error(R"({"id": "x", "tags": [], "junk": )" + nested(127, "") + "}"),
              HasSubstr("recursion limit exceeded"));
  EXPECT_TRUE(json::parse_value(nested(127, "")).has_value());
  // Column 128 is the bracket that opens the first level too many, so the error comes on the way
  // in, before any closing bracket is read.
  EXPECT_EQ(json::parse_value(nested(128, "")).error().message(),
            "recursion limit exceeded at line 1 column 128");
  // Hostile depth ends with an error, not a crash.
  const std::string deep(1'000'000, '[');
  // The brackets are left unclosed, so this also shows that the depth limit is reported well
  // before the end of the input could be.
  EXPECT_THAT(json::parse_value(deep).error().message(), HasSubstr("recursion limit exceeded"));
  EXPECT_THAT(json::read_text<Item>(R"({"team":)" + deep).error().message(),
              HasSubstr("recursion limit exceeded"));
  // A typed read goes only as deep as its type. The third bracket stands where an integer is
  // expected, so a type error ends the read long before the depth limit matters.
  EXPECT_THAT(json::read_text<std::vector<std::vector<int>>>(deep).error().message(),
              HasSubstr("invalid type: sequence, expected i32"));
}

TEST(JsonReaderText, ListsAndGenericValues) {
  const std::string list = R"([{"id": "a", "tags": []}, {"id": 5, "tags": []}])";
  auto items = json::read_text<std::vector<Item>>(list);
  ASSERT_FALSE(items.has_value());
  // With a list at the top level the path starts with the index, with no name or dot before it.
  EXPECT_EQ(items.error().message(),
            "[1].id: invalid type: integer `5`, expected a string at line 1 column 34");
  // The elements of one list may mix forms: the first Item is an object and the second an array
  // with its seven positions.
  auto good = json::read_text<std::vector<Item>>(R"([{"id": "a", "tags": []}, ["b", null,
    null, [], null, null, null]])");
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(good->size(), 2u);
  EXPECT_EQ(good->at(1).id, "b");

  EXPECT_EQ(json::read_text<std::vector<std::string>>(R"(["a", "b"])"),
            (std::vector<std::string>{"a", "b"}));
  auto none = json::read_text<std::optional<Regular>>(" null ");
  // There are two layers here: the read succeeded, and the value it produced is an optional
  // holding none.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A map takes a repeated key and keeps the last value even when read from text, unlike a record,
  // whose declared fields may appear only once.
  EXPECT_EQ((json::read_text<std::map<std::string, bool>>(R"({"a": true, "a": false})")),
            (std::map<std::string, bool>{{"a", false}}));
  EXPECT_EQ(json::read_text<std::string>(R"("x")"), "x");
  EXPECT_EQ(
      json::read_value<std::vector<std::string>>(nlohmann::json::array({"a", 1})).error().message(),
      "[1]: invalid type: integer `1`, expected a string");
}

TEST(JsonReaderText, ParseValueKeepsTypesAndLastDuplicate) {
  // 2.0 and 1e2 must stay floating point although they are whole; the integer readers rely on that
  // difference to refuse them.
  auto v = json::parse_value(R"({"b": [1, -2, 2.0, 1e2, 18446744073709551616], "a": 1, "a": "x"})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ((*v)["a"], "x");
  const auto& b = (*v)["b"];
  EXPECT_TRUE(b[0].is_number_unsigned());
  // nlohmann::json also answers true to is_number_integer for unsigned numbers, so the second
  // condition is needed to show that -2 is stored as signed.
  EXPECT_TRUE(b[1].is_number_integer() && !b[1].is_number_unsigned());
  EXPECT_TRUE(b[2].is_number_float());
  EXPECT_TRUE(b[3].is_number_float());
  EXPECT_TRUE(b[4].is_number_float());
  EXPECT_EQ(json::describe(b[4]), "floating point `1.8446744073709552e19`");
  // Strings are escaped again when described, so a quote or newline in the data cannot break up
  // the error message.
  EXPECT_EQ(json::describe(nlohmann::json("a\"b\n")), "string \"a\\\"b\\n\"");
  EXPECT_EQ(json::parse_value("[1] 2").error().message(), "trailing characters at line 1 column 5");
}

}  // namespace
}  // namespace signalyard::common::json_test
