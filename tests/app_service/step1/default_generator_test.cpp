/*
 * Pins the texts that the default step1 generator makes from a list of data fields. The cases
 * build an input with the default configuration, run the generator through one checked helper and
 * look up exact expression texts in the result. The numbers hang together: a usable matrix field
 * gives 220 expressions and a vector field twice as many, unless its name triggers a skip rule.
 * The lookups use binary search, so they depend on the sorted order that several cases check.
 */
#include "app_service/step1/default_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace signalyard::app_service::step1 {
namespace {

// The wrapped form in which a field enters the expressions. Spaces and numbers must match the
// generator's text exactly, because all lookups compare whole strings.
std::string term(const std::string& inner) {
  return "winsorize(ts_backfill(" + inner + ", 120), std=4)";
}

Step1GeneratorInput input_of(std::vector<GeneratorFieldInput> fields) {
  return {std::move(fields), default_step1_generator_config()};
}

// On failure the check is recorded and an empty output returned, so the caller goes on without
// reading a missing value. gtest evaluates the streamed message only when the check fails, so
// error() is not called on a success.
Step1GeneratorOutput generate_ok(const Step1GeneratorInput& input) {
  auto out = step1_default_generator().generate(input);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.has_value() ? *out : Step1GeneratorOutput{};
}

// Needs an ascending list. On an unsorted one the search could miss a text that is there, and an
// EXPECT_FALSE on the result would then prove nothing.
bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::binary_search(list.begin(), list.end(), text);
}

// Strictly less also rules out duplicates. ASSERT_LT leaves only this helper at the first bad
// pair; the calling test continues.
void expect_strictly_ascending(const std::vector<std::string>& list) {
  for (std::size_t i = 1; i < list.size(); ++i) {
    ASSERT_LT(list[i - 1], list[i]) << "at " << i;
  }
}

TEST(Step1DefaultGenerator, OneMatrixFieldGivesTheFullSetForItsTerm) {
  auto out = generate_ok(input_of({{"close", "MATRIX"}}));
  EXPECT_EQ(out.strategy_id, "step1_default");
  ASSERT_EQ(out.expressions.size(), 220u);
  EXPECT_EQ(out.expression_count, 220u);
  EXPECT_EQ(out.matrix_field_count, 1u);
  EXPECT_EQ(out.vector_field_count, 0u);
  EXPECT_EQ(out.input_field_count, 1u);
  EXPECT_FALSE(out.expression_decays.has_value());
  expect_strictly_ascending(out.expressions);

  const std::string t = term("close");
  // A newline is a smaller byte than the letters and digits that other expressions begin with, so
  // the multi-line templates sort to the front, and "my_group" comes before "residual".
  EXPECT_EQ(out.expressions.front(),
            "\n    my_group = market;\n    my_group2 = bucket(rank(cap),range='0,1,0.1');\n"
            "    alpha=rank(group_rank(ts_decay_linear(volume/ts_sum(volume,252),10),my_group)"
            "*group_rank(ts_rank(winsorize(ts_backfill(close, 120), std=4), 22),my_group)"
            "*group_rank(-ts_delta(close,5),my_group));\n"
            "    trade_when(volume>adv20,group_neutralize(alpha,my_group2),-1)\n    ");
  // A sample from the different kinds of text, beginning with the bare term, which is an
  // expression of its own.
  for (const std::string& e : {
           t,
           "ts_rank(" + t + ", 122)",
           "inst_tvr(" + t + ", 1008)",
           "ts_moment(" + t + ", 240, k=4)",
           "ts_entropy(" + t + ", 5, buckets=10)",
           "ts_decay_exp_window(" + t + ", 120, factor=0.5)",
           "ts_percentage(" + t + ", 66, percentage=0.8)",
           "group_rank(" + t + ",densify(country))",
           "signed_power(" + t + ", 2)",
           "rank(" + t + ")",
           "ts_mean(" + t + ", 22) * ts_std_dev(" + t + ", 22)",
           "\n    residual = ts_regression(ts_zscore(ts_mean(" + t + ", 252),500), ts_zscore(" +
               "ts_std_dev(" + t +
               ", 252), 500), 500);\n    residual/ts_std_dev(residual, 500)\n    ",
       }) {
    EXPECT_TRUE(contains(out.expressions, e)) << e;
  }
  // 120 is a window of the parametrised operators only.
  EXPECT_FALSE(contains(out.expressions, "ts_rank(" + t + ", 120)"));
}

TEST(Step1DefaultGenerator, EachOperatorContributesItsKindsCount) {
  auto out = generate_ok(input_of({{"close", "MATRIX"}}));
  struct Case {
    std::string prefix;
    std::size_t count;
  };
  // Prefixes that start exactly one operator's or template's texts (plus the noted templates).
  const Case cases[] = {
      {"log(", 1},
      {"log_diff(", 1},
      {"reverse(", 1},
      {"rank(", 1},
      {"sigmoid(", 1},
      {"vector_proj(", 1},
      {"ts_rank(", 9},
      {"ts_ir(", 9},
      {"ts_min_max_cps(", 9},
      {"inst_tvr(", 9},
      {"ts_kurtosis(", 9},
      {"ts_moment(", 15},
      {"ts_entropy(", 5},
      {"ts_percentage(", 15},
      {"ts_decay_exp_window(", 5},
      {"group_rank(", 5},
      {"group_normalize(", 5},
      {"group_zscore(", 5},
      {"ts_mean(", 12},       // 9 windowed + templates 9 to 11
      {"signed_power(", 2},   // squared + template 2 (template 3 repeats the squared one)
      {"ts_regression(", 2},  // templates 6 and 12
      {"divide(", 1},
      {"hump(", 1},
      {"last_diff_value(", 1},
      {"1 / ", 1},
      {"\n", 3},
  };
  for (const auto& c : cases) {
    // Only the start of the text counts, so "rank(" does not pick up "ts_rank(" or "group_rank(",
    // and the parenthesis keeps "log(" apart from "log_diff(".
    auto n = std::count_if(out.expressions.begin(), out.expressions.end(),
                           [&](const std::string& e) { return e.starts_with(c.prefix); });
    EXPECT_EQ(static_cast<std::size_t>(n), c.count) << c.prefix;
  }
}

TEST(Step1DefaultGenerator, SkipRulesDependOnTheTermText) {
  struct Case {
    std::string id;
    std::size_t count;
  };
  // An operator is left out when its name already occurs in the term. "totassets_mean" contains
  // "ts_mean", which removes nine windows: 220 - 9 = 211. "rank_of_assets" contains "rank" and
  // loses one: 219. The third id contains both: 220 - 9 - 1 = 210.
  for (const auto& c : std::vector<Case>{{"anl4_totassets_mean", 211},
                                         {"rank_of_assets", 219},
                                         {"x_rank_anl4_totassets_mean", 210}}) {
    auto out = generate_ok(input_of({{c.id, "MATRIX"}}));
    EXPECT_EQ(out.expressions.size(), c.count) << c.id;
  }

  const std::string t = term("anl4_totassets_mean");
  auto out = generate_ok(input_of({{"anl4_totassets_mean", "MATRIX"}}));
  EXPECT_FALSE(contains(out.expressions, "ts_mean(" + t + ", 3)"));
  EXPECT_FALSE(contains(out.expressions, "ts_mean(" + t + ", 1008)"));
  // Templates are not subject to the skip rule, so ts_mean still appears inside this one.
  EXPECT_TRUE(contains(out.expressions, "ts_mean(" + t + ", 252) + ts_std_dev(" + t + ", 252)"));

  const std::string r = term("rank_of_assets");
  out = generate_ok(input_of({{"rank_of_assets", "MATRIX"}}));
  EXPECT_FALSE(contains(out.expressions, "rank(" + r + ")"));
  EXPECT_TRUE(contains(out.expressions, "divide(rank(" + r + "), rank(returns))"));
  // The id contains "rank" but not "ts_rank", so the windowed operator stays.
  EXPECT_TRUE(contains(out.expressions, "ts_rank(" + r + ", 5)"));
}

TEST(Step1DefaultGenerator, VectorFieldsGiveTwoTerms) {
  auto out = generate_ok(input_of({{"v", "VECTOR"}}));
  // A vector field enters once as vec_avg and once as vec_sum, each with the full set: 2 * 220.
  ASSERT_EQ(out.expressions.size(), 440u);
  EXPECT_EQ(out.vector_field_count, 1u);
  const std::string avg = term("vec_avg(v)");
  const std::string sum = term("vec_sum(v)");
  EXPECT_TRUE(contains(out.expressions, avg));
  EXPECT_TRUE(contains(out.expressions, "zscore(" + sum + ")"));
  for (const auto& e : out.expressions) {
    EXPECT_TRUE(e.find(avg) != std::string::npos || e.find(sum) != std::string::npos) << e;
  }

  out = generate_ok(input_of({{"a", "MATRIX"}, {"v", "VECTOR"}, {"close", "MATRIX"}}));
  // Two matrix fields and one vector field make four terms: 4 * 220 = 880, with no text shared
  // between them.
  EXPECT_EQ(out.expressions.size(), 880u);
  EXPECT_EQ(out.matrix_field_count, 2u);
  EXPECT_EQ(out.vector_field_count, 1u);
  expect_strictly_ascending(out.expressions);
}

TEST(Step1DefaultGenerator, IdsAreTrimmedAndDuplicatesOrOrderChangeNothing) {
  const auto reference = generate_ok(input_of({{"a", "MATRIX"}, {"close", "MATRIX"}}));
  // The literal before "close" is split because a hex escape takes in every hex digit that
  // follows, and "c" is one. Trimming covers Unicode spaces as well as ASCII ones.
  const std::vector<std::vector<GeneratorFieldInput>> variants = {
      {{"close", "MATRIX"}, {"a", "MATRIX"}},
      {{" close ", "MATRIX"}, {"a", "MATRIX"}},
      {{"\xE3\x80\x80"
        "close\xC2\xA0",
        "MATRIX"},
       {"\ta\n", "MATRIX"}},  // U+3000, U+00A0
      {{"a", "MATRIX"}, {"close", "MATRIX"}, {"a", "MATRIX"}, {" a", "MATRIX"}},
  };
  for (const auto& fields : variants) {
    auto out = generate_ok(input_of(fields));
    EXPECT_EQ(out.expressions, reference.expressions);
    // The counts are of the fields as given, before duplicates are merged: the last variant
    // reports 4 fields but yields the same expressions as 2.
    EXPECT_EQ(out.input_field_count, fields.size());
    EXPECT_EQ(out.matrix_field_count, fields.size());
  }
}

TEST(Step1DefaultGenerator, UnusableFieldsAreCountedButGiveNothing) {
  // The type must match exactly, so the first four fields count as neither matrix nor vector. The
  // last two have valid types but blank ids: they raise the counts to 1 each and add no
  // expressions. Unlike an empty list, this is not an error.
  auto out = generate_ok(input_of({{"close", "matrix"},
                                   {"close", " MATRIX"},
                                   {"close", "Matrix"},
                                   {"close", "GROUP"},
                                   {" \t", "MATRIX"},
                                   {"", "VECTOR"}}));
  EXPECT_TRUE(out.expressions.empty());
  EXPECT_EQ(out.expression_count, 0u);
  EXPECT_EQ(out.input_field_count, 6u);
  EXPECT_EQ(out.matrix_field_count, 1u);
  EXPECT_EQ(out.vector_field_count, 1u);
}

TEST(Step1DefaultGenerator, EmptyFieldListFails) {
  auto out = step1_default_generator().generate(input_of({}));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "step1 生成器至少需要一个数据字段");
  // The plain expression function has no error for an empty list; it returns an empty result.
  EXPECT_TRUE(step1_default_expressions({}).empty());
}

TEST(Step1DefaultGenerator, DecaysFollowTheConfigAndNothingElseDoes) {
  auto plain = generate_ok(input_of({{"close", "MATRIX"}}));

  Step1GeneratorInput with_decays = input_of({{"close", "MATRIX"}});
  with_decays.config.includeDecayOutput = true;
  with_decays.config.decay = 7;
  auto out = generate_ok(with_decays);
  EXPECT_EQ(out.expressions, plain.expressions);
  ASSERT_TRUE(out.expression_decays.has_value());
  ASSERT_EQ(out.expression_decays->size(), out.expressions.size());
  // The decay list runs parallel to the expressions: same length, same order, and the configured
  // decay on every entry.
  for (std::size_t i = 0; i < out.expressions.size(); ++i) {
    EXPECT_EQ((*out.expression_decays)[i].expression, out.expressions[i]);
    EXPECT_EQ((*out.expression_decays)[i].decay, 7);
  }

  // Changes the windows, operators and term settings, yet the expressions must stay identical:
  // this generator does not read them. The decay of 9 has no effect either, because
  // includeDecayOutput is left at its default.
  Step1GeneratorInput odd = input_of({{"close", "MATRIX"}});
  odd.config.backfillDays = 30;
  odd.config.winsorizeStd = 2;
  odd.config.tsWindows = {1, 2};
  odd.config.basicOps = {};
  odd.config.tsOps = {"ts_delay"};
  odd.config.groupOps = {};
  odd.config.includeGroupOps = true;
  odd.config.decay = 9;
  out = generate_ok(odd);
  EXPECT_EQ(out.expressions, plain.expressions);
  EXPECT_FALSE(out.expression_decays.has_value());
}

TEST(Step1DefaultGenerator, PlaceholderNamesInsideIdsStayAsTheyAre) {
  // These ids look like template placeholders. If text already inserted were searched again for
  // placeholders, the id would be replaced a second time and the exact lookups below would fail.
  for (const std::string id : {"FIELD", "{field}", "x_FIELD_{field}"}) {
    auto out = generate_ok(input_of({{id, "MATRIX"}}));
    const std::string t = term(id);
    EXPECT_EQ(out.expressions.size(), 220u) << id;
    EXPECT_TRUE(contains(out.expressions, "signed_power(" + t + ", 0.5)")) << id;
    EXPECT_TRUE(contains(out.expressions, "ts_mean(" + t + ", 252) + ts_std_dev(" + t + ", 252)"))
        << id;
    EXPECT_TRUE(contains(out.expressions, "divide(rank(" + t + "), rank(returns))")) << id;
  }
}

TEST(Step1DefaultGenerator, OrderIsByUnsignedBytes) {
  // "é" is C3 A9 in UTF-8 and sorts after "z" when bytes compare as unsigned values.
  auto out = generate_ok(input_of({{"\xC3\xA9", "MATRIX"}, {"z", "MATRIX"}}));
  auto pos = [&](const std::string& e) {
    return std::find(out.expressions.begin(), out.expressions.end(), e) - out.expressions.begin();
  };
  // Both texts start with the same prefix, so the first byte of the id decides: 7A for "z" against
  // C3. As a signed char C3 would be negative and sort first.
  EXPECT_LT(pos("log(" + term("z") + ")"), pos("log(" + term("\xC3\xA9") + ")"));
  // std::string compares char values as unsigned bytes, so this helper checks the same order.
  expect_strictly_ascending(out.expressions);
}

TEST(Step1DefaultGenerator, LookupAcceptsOnlyTheExactDefaultId) {
  auto found = resolve_step1_generator("step1_default");
  ASSERT_TRUE(found.has_value());
  // The lookup hands out a pointer to the one shared generator, not a new object.
  EXPECT_EQ(*found, &step1_default_generator());
  EXPECT_EQ((*found)->name(), "step1_default");
  // Unlike field ids, a strategy id is neither trimmed nor matched without regard to case. The
  // message repeats it unchanged, spaces included.
  for (const std::string id :
       {"Step1_default", " step1_default", "step1_default ", "step2_default", ""}) {
    auto r = resolve_step1_generator(id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().message(), "未知的 step1 生成策略: " + id);
  }
}

}  // namespace
}  // namespace signalyard::app_service::step1
