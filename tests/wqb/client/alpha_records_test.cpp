/*
 * Pins the strict reading of an alpha record and its nested parts, with no repair beforehand. Two
 * readers are tested side by side, one working on text and one on an already parsed JSON value.
 * They should agree on the record, and the tables note where their errors differ, mainly because
 * parsing has already dropped repeated keys and document order. Helpers build the bodies and run
 * both readers, and the tests go from whole alphas through single fields and blocks to check
 * figures and a check list on its own.
 */
#include "wqb/client/alpha_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "wqb/client/alpha_test_bodies.h"

namespace signalyard::wqb::client {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs both readers on the same text and requires equal records, so a test that uses it need only
// check one result.
AlphaItemDto read_both(const std::string& text) {
  auto from_text = read_alpha_item_dto(text);
  EXPECT_TRUE(from_text.has_value()) << from_text.error().message();
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << value.error().message();
  auto from_value = read_alpha_item_value(*value);
  EXPECT_TRUE(from_value.has_value()) << from_value.error().message();
  // The ASSERT macros work only in functions that return void. A failed read is therefore reported
  // above, and an empty record goes back so that the caller's own checks can still run.
  if (!from_text || !from_value) return {};
  EXPECT_EQ(*from_text, *from_value);
  return *from_text;
}

// {"id":..,"settings":{},"tags":[],"classifications":[]} with `extra` members added at the end.
std::string record_with(const std::string& extra) {
  std::string body = R"({"id":"a1","settings":{},"tags":[],"classifications":[])";
  if (!extra.empty()) body += "," + extra;
  return body + "}";
}

// An alpha with id and settings and the given list members.
std::string with_lists(const std::string& lists) {
  // The text must not be empty, because the comma before it is written in any case.
  return R"({"id":"a1","settings":{},)" + lists + "}";
}

// A whole alpha in the positional form, `n` elements, the first 29 valid.
std::string alpha_array(int n) {
  // The order is that of the record's fields. Counting from 0, regular is at 4, name at 8,
  // favorite at 9, tags at 13, the in-sample block at 18, team at 27 and origin at 28.
  const char* fields[] = {R"("a1")",
                          R"("REGULAR")",
                          "null",
                          "{}",
                          R"(["c", null, 3])",
                          "null",
                          "null",
                          "null",
                          R"("nm")",
                          "true",
                          "null",
                          "null",
                          "null",
                          R"(["t"])",
                          "[]",
                          "null",
                          "null",
                          "null",
                          R"({"sharpe": 1})",
                          "null",
                          "null",
                          "null",
                          "null",
                          "null",
                          "null",
                          "null",
                          "null",
                          R"({"id": 7})",
                          R"("API")"};
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    // Past the known fields the array is padded with null, so 30 gives one element too many, while
    // 28 leaves out origin.
    out += i < 29 ? fields[i] : "null";
  }
  return out + "]";
}

// The other fields keep their defaults, so comparing with this block also shows that nothing else
// was set.
AlphaPerformanceDto block_with_sharpe(double sharpe) {
  AlphaPerformanceDto block;
  block.sharpe = sharpe;
  return block;
}

TEST(AlphaItemRecord, FullAndMinimalAlphas) {
  const AlphaItemDto full = read_both(test_bodies::kFullAlpha);
  EXPECT_EQ(full.id, "kqx7Vz1");
  EXPECT_EQ(full.type, "REGULAR");
  EXPECT_EQ(full.author, "AB12345");
  EXPECT_EQ(full.settings.delay, 1);
  EXPECT_EQ(full.settings.truncation, 0.08);
  EXPECT_EQ(full.settings.max_trade, "OFF");
  EXPECT_EQ(full.settings.visualization, false);
  EXPECT_EQ(full.settings.test_period, "P1Y");
  EXPECT_EQ(full.regular, (AlphaRegularDto{"rank(close / open)", "idea", 2}));
  EXPECT_EQ(full.date_created, "2025-03-01T10:00:00-05:00");
  EXPECT_EQ(full.date_submitted, std::nullopt);
  EXPECT_EQ(full.favorite, true);
  EXPECT_EQ(full.hidden, false);
  EXPECT_EQ(full.tags, (std::vector<std::string>{"step1", "\xE7\xBB\x84"}));
  ASSERT_EQ(full.classifications.size(), 1u);
  EXPECT_EQ(full.classifications[0].name, "Single Data Set Alpha");
  EXPECT_EQ(full.status, "UNSUBMITTED");
  ASSERT_TRUE(full.is.has_value());
  EXPECT_EQ(full.is->pnl, 1234567.0);
  EXPECT_EQ(full.is->long_count, 1500);
  EXPECT_EQ(full.is->short_count, -2);
  EXPECT_EQ(full.is->sharpe, 1.58);
  ASSERT_EQ(full.is->checks.size(), 3u);
  EXPECT_EQ(full.is->checks[1],
            (AlphaCheckDto{"IS_LADDER_SHARPE", "FAIL", 1.58, 1.8, "2025-03-01", "m",
                           std::vector<AlphaCompetitionDto>{{"C1", "Challenge"}}}));
  // The third check has no limit and no competitions, and both must stay empty rather than become
  // 0 or an empty list.
  EXPECT_EQ(full.is->checks[2].limit, std::nullopt);
  EXPECT_EQ(full.is->checks[2].competitions, std::nullopt);
  // Absent and empty are different results: os and prod are none, train has one figure, and test
  // is a block that is present with nothing set.
  EXPECT_EQ(full.os, std::nullopt);
  EXPECT_EQ(full.train, block_with_sharpe(1.1));
  EXPECT_EQ(full.test, AlphaPerformanceDto{});
  EXPECT_EQ(full.prod, std::nullopt);
  // These members have no record type of their own and are kept as raw JSON, so they are compared
  // with parsed values.
  EXPECT_EQ(full.competitions, nlohmann::json::parse(R"([{"id":"C1"}])"));
  EXPECT_EQ(full.themes, nlohmann::json::array());
  EXPECT_EQ(full.pyramid_themes, nlohmann::json::parse(R"({"a":1})"));
  EXPECT_EQ(full.team, nlohmann::json("solo"));
  EXPECT_EQ(full.origin, "API");

  const AlphaItemDto minimal = read_both(test_bodies::kMinimalAlpha);
  // Comparing with a record that has only its id set pins the defaults of the remaining fields in
  // one step.
  AlphaItemDto expected;
  expected.id = "a1";
  EXPECT_EQ(minimal, expected);
}

TEST(AlphaItemRecord, FieldRulesFromTextAndFromValue) {
  struct Case {
    std::string body;
    std::string text_error;   // empty: reads
    std::string value_error;  // empty: reads; "=": same as the text form
  };
  // Null reads as none for optional members such as favorite, regular, team and is, but fails for
  // id, settings, tags and classifications. Integers take no fraction, so even 3.0 is refused for
  // operatorCount, and they must fit their type: 2147483648 is one more than the largest i32. A
  // message begins with the path to the member, down to the index in a list, as in tags[1].
  const Case cases[] = {
      {R"({"settings":{},"classifications":[]})", "missing field `id`", "="},
      {R"({"id":"a","classifications":[]})", "missing field `settings`", "="},
      {R"({"id":"a","settings":{},"tags":[]})", "missing field `classifications`", "="},
      {with_lists(R"("tags":null,"classifications":[])"),
       "tags: invalid type: null, expected a sequence", "="},
      {with_lists(R"("tags":["a",5],"classifications":[])"),
       "tags[1]: invalid type: integer `5`, expected a string", "="},
      {with_lists(R"("tags":"a,b","classifications":[])"),
       R"(tags: invalid type: string "a,b", expected a sequence)", "="},
      {with_lists(R"("tags":[],"classifications":null)"),
       "classifications: invalid type: null, expected a sequence", "="},
      {R"({"id":12,"settings":{},"tags":[],"classifications":[]})",
       "id: invalid type: integer `12`, expected a string", "="},
      {R"({"id":null,"settings":{},"tags":[],"classifications":[]})",
       "id: invalid type: null, expected a string", "="},
      {R"({"id":"a","settings":null,"tags":[],"classifications":[]})",
       "settings: invalid type: null, expected struct AlphaSettingsDto", "="},
      {record_with(R"("author":{"id":"U1"})"), "author: invalid type: map, expected a string", "="},
      {record_with(R"("favorite":1)"), "favorite: invalid type: integer `1`, expected a boolean",
       "="},
      {record_with(R"("hidden":"true")"),
       R"(hidden: invalid type: string "true", expected a boolean)", "="},
      {record_with(R"("favorite":null,"regular":null,"team":null,"is":null)"), "", ""},
      {record_with(R"("regular":{"operatorCount":2.5})"),
       "regular.operatorCount: invalid type: floating point `2.5`, expected i32", "="},
      {record_with(R"("regular":{"operatorCount":2147483648})"),
       "regular.operatorCount: invalid value: integer `2147483648`, expected i32", "="},
      {record_with(R"("regular":{"operatorCount":3.0})"),
       "regular.operatorCount: invalid type: floating point `3.0`, expected i32", "="},
      {record_with(R"("regular":["a"])"),
       "regular: invalid length 1, expected struct AlphaRegularDto with 3 elements", "="},
      {record_with(R"("regular":"x")"),
       R"(regular: invalid type: string "x", expected struct AlphaRegularDto)", "="},
      // A repeated key: an error in text even after a null; a parsed value kept the last.
      {record_with(R"("name":null,"name":"b")"), "duplicate field `name`", ""},
      // Document order in text, sorted key order in a value.
      {record_with(R"("name":5,"color":6)"), "name: invalid type: integer `5`",
       "color: invalid type: integer `6`, expected a string"},
      {test_bodies::kMinimalAlpha + " x", "trailing characters", ""},
      {"null", "invalid type: null, expected struct AlphaItemDto", "="},
      {"[]", "invalid length 0, expected struct AlphaItemDto with 29 elements", "="},
      {alpha_array(28), "invalid length 28, expected struct AlphaItemDto with 29 elements", "="},
      {alpha_array(29), "", ""},
      {alpha_array(30), "trailing characters",
       "invalid length 30, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto from_text = read_alpha_item_dto(c.body);
    if (c.text_error.empty()) {
      EXPECT_TRUE(from_text.has_value()) << from_text.error().message();
    } else {
      ASSERT_FALSE(from_text.has_value());
      EXPECT_THAT(from_text.error().message(), HasSubstr(c.text_error));
      EXPECT_THAT(from_text.error().message(), HasSubstr(" at line "));
    }
    auto value = json::parse_value(c.body);
    // Text with something after the document cannot be parsed into a value at all, so there is no
    // second reader to check. In this table that is the minimal alpha followed by x.
    if (!value) {
      EXPECT_EQ(c.text_error, "trailing characters");
      continue;
    }
    auto from_value = read_alpha_item_value(*value);
    const std::string& expected = c.value_error == "=" ? c.text_error : c.value_error;
    if (expected.empty()) {
      EXPECT_TRUE(from_value.has_value()) << from_value.error().message();
    } else {
      ASSERT_FALSE(from_value.has_value());
      EXPECT_EQ(from_value.error().message(), expected);
    }
  }
}

TEST(AlphaItemRecord, ValuesKeptAsSent) {
  // Repeated key in a parsed value: the last one.
  auto value = json::parse_value(record_with(R"("name":null,"name":"b")"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(read_alpha_item_value(*value)->name, "b");

  // Positional form: element 5 is `regular`, element 19 the in-sample block, 28 `team`.
  const AlphaItemDto positional = read_both(alpha_array(29));
  EXPECT_EQ(positional.regular, (AlphaRegularDto{"c", std::nullopt, 3}));
  EXPECT_EQ(positional.name, "nm");
  EXPECT_EQ(positional.favorite, true);
  EXPECT_EQ(positional.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(positional.is, block_with_sharpe(1.0));
  EXPECT_EQ(positional.team, nlohmann::json::parse(R"({"id":7})"));
  EXPECT_EQ(positional.origin, "API");

  // Keys outside the table (also differing only in case) are skipped, nested values included.
  const AlphaItemDto skipped =
      read_both(record_with(R"("DateCreated":"x","extra":{"a":[1,{"b":null}]},"extra":[])"));
  EXPECT_EQ(skipped.date_created, std::nullopt);

  // {} is a regular block of three nones, unlike a missing one; -3 is fine.
  EXPECT_EQ(read_both(record_with(R"("regular":{})")).regular, AlphaRegularDto{});
  EXPECT_EQ(read_both(record_with(R"("regular":{"operatorCount":-3})")).regular,
            (AlphaRegularDto{std::nullopt, std::nullopt, -3}));

  // The JSON value fields hold nesting up to the reader's limit (the alpha is level 1).
  const auto nested = [](int levels) {
    // Puts the given number of nested empty arrays into team, a raw JSON member, so that only the
    // depth can make the read fail.
    return record_with(R"("team":)" + std::string(levels, '[') + std::string(levels, ']'));
  };
  // With the alpha itself as one level, 126 arrays make 127 levels and still read, while 127
  // arrays make 128 and go over the limit.
  EXPECT_TRUE(read_alpha_item_dto(nested(126)).has_value());
  EXPECT_THAT(read_alpha_item_dto(nested(127)).error().message(),
              HasSubstr("recursion limit exceeded"));
}

// A performance block inside an alpha, in both forms.
std::optional<AlphaPerformanceDto> block_of(const std::string& block, std::string* error) {
  // The block is read as the is member through both readers, and the one from the text is
  // returned. On failure the result is none, and error receives the value reader's message, which
  // carries no position.
  const std::string body = record_with(R"("is":)" + block);
  auto from_text = read_alpha_item_dto(body);
  auto value = json::parse_value(body);
  // Also holds for the failing cases: their bodies are valid JSON and only the shape is wrong.
  EXPECT_TRUE(value.has_value());
  auto from_value = read_alpha_item_value(*value);
  EXPECT_EQ(from_text.has_value(), from_value.has_value()) << body;
  if (!from_text) {
    *error = from_value ? from_text.error().message() : from_value.error().message();
    // The text reader must use the same words and then go straight on to its position. A body for
    // which the two readers word the fault differently cannot be checked through this helper.
    EXPECT_THAT(from_text.error().message(), StartsWith(*error + " at line")) << body;
    return std::nullopt;
  }
  // Compared in written form: NaN figures are unequal as doubles.
  EXPECT_EQ(json::write(*from_text), json::write(*from_value)) << body;
  // Callers reuse one string for several calls, so a message from an earlier failure must not
  // remain after a success.
  error->clear();
  // The star applies to the is member and not to the alpha, so this yields the block itself. A
  // caller must not send null as the block.
  return *from_text->is;
}

TEST(AlphaPerformanceRecords, BlocksChecksCompetitionsClassifications) {
  struct Case {
    std::string block;
    std::string error;  // the value form's message; the text form's starts with it
  };
  // Figures of the block itself are strict, so a sharpe in quotes fails, although the limit of a
  // check accepts text. The refused longCount of 9223372036854775808 is one more than the largest
  // i64. A check array of two elements and one of three both report length 4: limit and value fall
  // back to none when missing, so the date at index 4, counted from 0, is the first element that
  // is missed.
  const Case failing[] = {
      {R"({"checks":null})", "is.checks: invalid type: null, expected a sequence"},
      {R"({"checks":{}})", "is.checks: invalid type: map, expected a sequence"},
      {R"({"sharpe":"1.5"})", R"(is.sharpe: invalid type: string "1.5", expected f64)"},
      {R"({"longCount":12.0})", "is.longCount: invalid type: floating point `12.0`, expected i64"},
      {R"({"longCount":9223372036854775808})",
       "is.longCount: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"startDate":20180120})",
       "is.startDate: invalid type: integer `20180120`, expected a string"},
      {"true", "is: invalid type: boolean `true`, expected struct AlphaPerformanceDto"},
      {"[1,2,3,4,5,6,7,8,9,10]",
       "is: invalid length 10, expected struct AlphaPerformanceDto with 12 elements"},
      {R"({"checks":[5]})",
       "is.checks[0]: invalid type: integer `5`, expected struct AlphaCheckDto"},
      {R"({"checks":[["n","PASS"]]})",
       "is.checks[0]: invalid length 4, expected struct AlphaCheckDto with 7 elements"},
      {R"({"checks":[["n","PASS",1]]})",
       "is.checks[0]: invalid length 4, expected struct AlphaCheckDto with 7 elements"},
      {R"({"checks":[{"competitions":[["c1"]]}]})",
       "is.checks[0].competitions[0]: invalid length 1, expected struct AlphaCompetitionDto "
       "with 2 elements"},
      {R"({"checks":[{"competitions":"C1"}]})",
       R"(is.checks[0].competitions: invalid type: string "C1", expected a sequence)"},
      {R"({"checks":[{"name":7}]})",
       "is.checks[0].name: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : failing) {
    std::string error;
    // The comparison asks for none, so a block that reads with nothing set would fail it.
    EXPECT_EQ(block_of(c.block, &error), std::nullopt) << c.block;
    EXPECT_EQ(error, c.error) << c.block;
  }

  std::string error;
  // An empty object is a block with nothing set, which the comparison accepts only because a block
  // came back at all.
  EXPECT_EQ(block_of("{}", &error), AlphaPerformanceDto{});
  AlphaPerformanceDto expected;
  expected.long_count = -5;
  // SHARPE in capitals is an unknown key, so longCount is the one figure set.
  EXPECT_EQ(block_of(R"({"longCount":-5,"SHARPE":2})", &error), expected);
  // Starts again from an empty block; otherwise long_count would carry over from the case above.
  expected = AlphaPerformanceDto{};
  expected.pnl = 5.0;
  expected.short_count = std::numeric_limits<std::int64_t>::min();
  expected.turnover = 0.001;
  // A floating point figure accepts a whole number, so 5 reads as 5.0, and an exponent is fine
  // too. The shortCount is the smallest i64, which must not be taken as an overflow.
  EXPECT_EQ(block_of(R"({"pnl":5,"turnover":1e-3,"shortCount":-9223372036854775808})", &error),
            expected);
  // 11 figures: `checks` defaults to an empty list; 12 with the list; 13 too many.
  EXPECT_EQ(block_of(R"([1,2,3,4,5,6,7,8,9,10,"2018-01-20"])", &error),
            (AlphaPerformanceDto{1.0, 2.0, 3, 4, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, "2018-01-20", {}}));
  // The check list is the twelfth element, so the eleven before it are filled with null, which
  // each of those figures accepts as none.
  EXPECT_EQ(block_of(R"([null,null,null,null,null,null,null,null,null,null,null,
                         [{"name":"A"}]])",
                     &error)
                ->checks.size(),
            1u);
  // The two readers word a surplus element differently, so this body is read directly and not
  // through block_of.
  const std::string thirteen = record_with(R"("is":[1,2,3,4,5,6,7,8,9,10,null,[],13])");
  EXPECT_THAT(read_alpha_item_dto(thirteen).error().message(),
              HasSubstr("is: trailing characters"));
  EXPECT_EQ(read_alpha_item_value(*json::parse_value(thirteen)).error().message(),
            "is: invalid length 13, expected fewer elements in array");

  // Checks: competitions none, empty or partial; the whole positional form.
  const auto checks = block_of(
      R"({"checks":[{"competitions":null},{"competitions":[]},{"competitions":[{"id":"c"}]},
                    ["n","PASS","2",null,"d","m",[["c2","Two"]]]]})",
      &error);
  ASSERT_TRUE(checks.has_value()) << error;
  // Null gives no list, while an empty array gives a list that is present and empty. The written
  // form or an equality check would show the difference.
  EXPECT_EQ(checks->checks[0].competitions, std::nullopt);
  EXPECT_EQ(checks->checks[1].competitions, std::vector<AlphaCompetitionDto>{});
  EXPECT_EQ(checks->checks[2].competitions,
            (std::vector<AlphaCompetitionDto>{{"c", std::nullopt}}));
  // The positional form follows the same rule for figures as the object form: the text 2 becomes
  // 2.0. The competition inside it is positional as well.
  EXPECT_EQ(checks->checks[3], (AlphaCheckDto{"n", "PASS", 2.0, std::nullopt, "d", "m",
                                              std::vector<AlphaCompetitionDto>{{"c2", "Two"}}}));

  // Classifications: object and two-element array; one element is too few.
  const AlphaItemDto classified = read_both(R"({"id":"a","settings":{},"tags":[],
                    "classifications":[{"id":"X","extra":1},["Y","Why"]]})");
  // An object may leave out its name, which then is none. The array form has no such freedom and
  // needs both elements, as the next check shows.
  EXPECT_EQ(classified.classifications,
            (std::vector<AlphaClassificationDto>{{"X", std::nullopt}, {"Y", "Why"}}));
  // The helper's body already has a classifications list, so this one repeats the key. The parsed
  // value keeps the last, while the text reader would stop at the repetition, which is why only
  // the value reader is used.
  EXPECT_EQ(read_alpha_item_value(*json::parse_value(record_with(R"("classifications":[["Y"]])")))
                .error()
                .message(),
            "classifications[0]: invalid length 1, expected struct AlphaClassificationDto with "
            "2 elements");
}

TEST(AlphaPerformanceRecords, LenientCheckFigures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* json;
    std::optional<double> expected;  // NaN: expect a NaN
  };
  // Text is trimmed and must then be a number as a whole: a plus sign, an exponent or a point with
  // digits on one side only are accepted, while 12%, 1,000, 0x10 and nan(1) give none. The words
  // nan, inf and infinity count as figures. In text, a size beyond a double does not fail: -1e999
  // becomes minus infinity and 1e-999 becomes 0. Values of another kind, such as true or an array,
  // give none. The bare 18446744073709551616 is 2 to the power 64, too large for a 64-bit integer,
  // and is read as a double.
  const Case cases[] = {
      {"1.8", 1.8},
      {R"(" 1.8 ")", 1.8},
      {"\"\\u00a0\\u30001.8\\t\\u2029\"", 1.8},  // Unicode white space trimmed
      {"2", 2.0},
      {"-0.5", -0.5},
      {"18446744073709551616", 18446744073709551616.0},
      {R"("+12")", 12.0},
      {R"("1.")", 1.0},
      {R"(".5")", 0.5},
      {R"("1E-2")", 0.01},
      {R"("-1e999")", -inf},
      {R"("1e-999")", 0.0},
      {R"("nan")", nan},
      {R"("NaN")", nan},
      {R"("inf")", inf},
      {R"("-Infinity")", -inf},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
      {"[1]", std::nullopt},
      {R"("")", std::nullopt},
      {R"("   ")", std::nullopt},
      {R"("12%")", std::nullopt},
      {R"("1,000")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"(".")", std::nullopt},
      {R"("1e")", std::nullopt},
      {R"("e5")", std::nullopt},
      {R"("--1")", std::nullopt},
      {R"x("nan(1)")x", std::nullopt},
      {R"("infinit")", std::nullopt},
      {R"("1.5 s")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string error;
    // The same JSON goes into limit and value, so one case covers both members.
    const auto block = block_of(
        std::string(R"({"checks":[{"limit":)") + c.json + R"(,"value":)" + c.json + "}]}", &error);
    // No case in this table may fail the record; a figure that cannot be read costs only that
    // figure.
    ASSERT_TRUE(block.has_value()) << error;
    for (const std::optional<double>& figure : {block->checks[0].limit, block->checks[0].value}) {
      // NaN is unequal to itself, so it needs its own test. The optional is checked first, because
      // none is a different result from a figure that is NaN.
      if (c.expected && std::isnan(*c.expected)) {
        ASSERT_TRUE(figure.has_value());
        EXPECT_TRUE(std::isnan(*figure));
      } else {
        EXPECT_EQ(figure, c.expected);
      }
    }
  }

  // Lenient about the type, not about the record: a repeated key still fails in text (also
  // after a null), a parsed value keeps the last; a number beyond a double fails.
  const std::string twice = record_with(R"("is":{"checks":[{"limit":null,"limit":"2"}]})");
  // The path ends at the check and not at limit, since the repetition is a fault of the record
  // that holds both.
  EXPECT_THAT(read_alpha_item_dto(twice).error().message(),
              HasSubstr("is.checks[0]: duplicate field `limit`"));
  EXPECT_EQ(read_alpha_item_value(*json::parse_value(twice))->is->checks[0].limit, 2.0);
  // A bare number must fit a double, so 1e400 fails the read, unlike the quoted -1e999 in the
  // table above.
  EXPECT_THAT(
      read_alpha_item_dto(record_with(R"("is":{"checks":[{"value":1e400}]})")).error().message(),
      HasSubstr("number out of range"));
}

TEST(AlphaPerformanceRecords, CheckListOnItsOwn) {
  // The list is the whole document here and not a member of an alpha. Object and positional
  // elements may be mixed, the text 3 still reads as 3.0, and white space around the list is
  // allowed.
  auto checks = read_alpha_check_list(R"( [{"name":"A","value":"3"}, ["B","FAIL",null,null,
                                          null,null,null]] )");
  ASSERT_TRUE(checks.has_value()) << checks.error().message();
  ASSERT_EQ(checks->size(), 2u);
  EXPECT_EQ((*checks)[0].value, 3.0);
  EXPECT_EQ((*checks)[1].result, "FAIL");

  // The list is the root, so the message has no path in front and begins with the fault itself.
  EXPECT_EQ(read_alpha_check_list(R"({"name":"A"})").error().message(),
            "invalid type: map, expected a sequence at line 1 column 1");
  EXPECT_THAT(read_alpha_check_list("null").error().message(),
              HasSubstr("invalid type: null, expected a sequence"));
  // The first bracket pair already makes a complete empty list, so the extra bracket is left over
  // and fails the read.
  EXPECT_THAT(read_alpha_check_list("[]]").error().message(), HasSubstr("trailing characters"));
}

}  // namespace
}  // namespace signalyard::wqb::client
