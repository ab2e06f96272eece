/*
 * Checks the generators that put seed expressions into fixed templates, 15 for step2 and 33 for
 * step3. Both return sorted, distinct expressions together with pairs of expression and decay that
 * follow the same order. They differ in detail: step2 merges equal decays of an expression and
 * sorts them, while step3 keeps one per seed in seed order and skips blank seeds. Further tests
 * compare the streaming functions, which hand out one text at a time, with lists built in full,
 * and cover the id lookups and the template filling underneath.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_service/pools/expression_generator.h"
#include "app_service/step2/default_generator.h"
#include "app_service/step3/default_generator.h"

namespace signalyard::app_service {
namespace {

// The id is built from the decay, so seeds with equal decays share an id: seed("a", 5) and
// seed("b", 5) are both "a5".
GeneratorSeed seed(std::string expression, std::int32_t decay) {
  std::string id = "a";
  id += std::to_string(decay);
  return {std::move(id), std::move(expression), std::nullopt, decay};
}

SeedGeneratorOutput run2(std::vector<GeneratorSeed> seeds) {
  auto out = step2::step2_default_generator().generate({std::move(seeds)});
  // The streamed message is evaluated only when the check fails, so error() isn't called on a good
  // result. The check doesn't end the test, which is why an empty output is returned on failure.
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.has_value() ? *out : SeedGeneratorOutput{};
}

SeedGeneratorOutput run3(std::vector<GeneratorSeed> seeds) {
  auto out = step3::step3_default_generator().generate({std::move(seeds)});
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.has_value() ? *out : SeedGeneratorOutput{};
}

// The decays listed for one expression, in output order.
std::vector<std::int32_t> decays_of(const SeedGeneratorOutput& out, const std::string& e) {
  std::vector<std::int32_t> d;
  for (const auto& p : out.expression_decays) {
    if (p.expression == e) d.push_back(p.decay);
  }
  return d;
}

// An ASSERT in here leaves only this function; the calling test carries on.
void expect_well_formed(const SeedGeneratorOutput& out) {
  for (std::size_t i = 1; i < out.expressions.size(); ++i) {
    // Strictly less proves two things at once: the list is sorted and holds no duplicates.
    ASSERT_LT(out.expressions[i - 1], out.expressions[i]);
  }
  EXPECT_EQ(out.pair_count, out.expression_decays.size());
  // The pairs walk the expressions in the same order.
  std::size_t k = 0;
  // k never moves back. A pair whose expression comes earlier in the list than the previous one
  // runs k to the end and fails, while several pairs for the same expression leave k where it is.
  for (const auto& p : out.expression_decays) {
    while (k < out.expressions.size() && out.expressions[k] != p.expression) ++k;
    ASSERT_LT(k, out.expressions.size()) << p.expression;
  }
}

TEST(SeedGenerators, EmptySeedListFails) {
  auto r2 = step2::step2_default_generator().generate({});
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "step2 生成器至少需要一条 step1 alpha 输入");
  auto r3 = step3::step3_default_generator().generate({});
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().message(), "step3 生成器至少需要一条 step2 alpha 输入");
  std::size_t texts = 0;
  // An empty seed list is an error for the generator, but the streaming function just makes no
  // calls.
  step2::for_each_step2_default_expression({}, [&](std::string_view) { ++texts; });
  EXPECT_EQ(texts, 0u);
}

TEST(SeedGenerators, OneSeed) {
  auto out = run2({seed("rank(close)", 5)});
  EXPECT_EQ(out.strategy_id, "step2_default");
  ASSERT_EQ(out.expressions.size(), 15u);
  // The output is sorted by text, so country comes first here although the template table starts
  // with market.
  EXPECT_EQ(out.expressions.front(), "group_neutralize(rank(close),densify(country))");
  EXPECT_EQ(out.expressions.back(), "group_zscore(rank(close),densify(subindustry))");
  EXPECT_EQ(out.pair_count, 15u);
  for (const auto& p : out.expression_decays) EXPECT_EQ(p.decay, 5);
  EXPECT_EQ(out.seed_count, 1u);
  EXPECT_EQ(out.distinct_seed_count, 1u);
  expect_well_formed(out);

  out = run3({seed("rank(close)", 5)});
  EXPECT_EQ(out.strategy_id, "step3_default");
  ASSERT_EQ(out.expressions.size(), 33u);
  EXPECT_EQ(out.pair_count, 33u);
  expect_well_formed(out);
  for (const std::string e : {
           "trade_when(ts_arg_max(volume, 5) == 0, rank(close), abs(returns) > 0.1)",
           "trade_when(ts_corr(close, volume, 252) <= 0, rank(close), -1)",
           "trade_when(group_rank(ts_std_dev(returns, 60), sector) > 0.7, rank(close), "
           "days_from_last_change(ern3_pre_reptime) > 20)",
           "trade_when(ts_regression(returns, ts_step(5), 5, lag = 0, rettype = 2) > 0, "
           "rank(close), -1)",
       }) {
    EXPECT_EQ(decays_of(out, e), std::vector<std::int32_t>{5}) << e;
  }
}

TEST(SeedGenerators, TemplateTablesInOrder) {
  const auto t2 = step2::step2_default_templates();
  ASSERT_EQ(t2.size(), 15u);
  // The table keeps its own order, unlike the sorted output.
  EXPECT_EQ(t2[0].fill("X"), "group_neutralize(X,densify(market))");
  EXPECT_EQ(t2[4].fill("X"), "group_neutralize(X,densify(country))");
  EXPECT_EQ(t2[6].fill("X"), "group_rank(X,densify(sector))");
  EXPECT_EQ(t2[14].fill("X"), "group_zscore(X,densify(country))");

  const auto t3 = step3::step3_default_templates();
  ASSERT_EQ(t3.size(), 33u);
  // The checked entries fit a layout of 11 entry conditions with three exits each. Index 4 is
  // condition 1 with exit 1 (-1), index 23 is condition 7 with exit 2, and index 32 is condition
  // 10 with exit 2.
  EXPECT_EQ(t3[0].fill("X"), "trade_when(ts_arg_max(volume, 5) == 0, X, abs(returns) > 0.1)");
  EXPECT_EQ(t3[4].fill("X"), "trade_when(ts_corr(close, volume, 252) <= 0, X, -1)");
  EXPECT_EQ(t3[23].fill("X"),
            "trade_when(ts_corr(close, volume, 5) > 0.3, X, "
            "days_from_last_change(ern3_pre_reptime) > 20)");
  EXPECT_EQ(t3[32].fill("X"),
            "trade_when(ts_regression(returns, ts_step(5), 5, lag = 0, rettype = 2) > 0, X, "
            "days_from_last_change(ern3_pre_reptime) > 20)");
}

TEST(SeedGenerators, DecaysPerExpression) {
  const std::string g = "group_rank(a,densify(market))";
  const std::string t = "trade_when(ts_arg_max(volume, 5) == 0, a, -1)";
  struct Case {
    std::vector<GeneratorSeed> seeds;
    std::vector<std::int32_t> step2_decays;
    std::vector<std::int32_t> step3_decays;
    std::uint64_t step2_pairs;
    std::uint64_t step3_pairs;
  };
  // In the last case "a" has the decays 7, -1, 7 and "b" has 2. Step2 merges the two 7s and sorts,
  // leaving {-1, 7} for "a" and one for "b": 3 * 15 = 45 pairs. Step3 keeps all four in seed
  // order: 4 * 33 = 132 pairs.
  const std::vector<Case> cases = {
      {{seed("a", 5), seed("a", 3)}, {3, 5}, {5, 3}, 30, 66},
      {{seed("a", 5), seed("a", 5)}, {5}, {5, 5}, 15, 66},
      {{seed("a", 7), seed("b", 2), seed("a", -1), seed("a", 7)}, {-1, 7}, {7, -1, 7}, 45, 132},
  };
  for (const auto& c : cases) {
    auto out2 = run2(c.seeds);
    auto out3 = run3(c.seeds);
    expect_well_formed(out2);
    expect_well_formed(out3);
    EXPECT_EQ(decays_of(out2, g), c.step2_decays);
    EXPECT_EQ(decays_of(out3, t), c.step3_decays);
    EXPECT_EQ(out2.pair_count, c.step2_pairs);
    EXPECT_EQ(out3.pair_count, c.step3_pairs);
    EXPECT_EQ(out2.seed_count, c.seeds.size());
    EXPECT_EQ(out3.seed_count, c.seeds.size());
    // Each distinct seed text gives 15 step2 expressions, so the division is exact and yields the
    // number of distinct seeds, which step3 multiplies by 33.
    EXPECT_EQ(out3.expressions.size(), 33 * (out2.expressions.size() / 15));
  }
  auto out = run2({seed("a", 5), seed("a", 5)});
  EXPECT_EQ(out.distinct_seed_count, 1u);
  EXPECT_EQ(out.expressions.size(), 15u);
}

TEST(SeedGenerators, SeedsAreUsedUntrimmedButCountedTrimmed) {
  auto out2 = run2({seed(" rank(close)", 5), seed("rank(close)", 5)});
  // The leading space is ignored when counting distinct seeds but kept when filling, so one
  // distinct seed still gives 2 * 15 expressions.
  EXPECT_EQ(out2.distinct_seed_count, 1u);
  EXPECT_EQ(out2.expressions.size(), 30u);
  EXPECT_FALSE(decays_of(out2, "group_rank( rank(close),densify(sector))").empty());
  auto out3 = run3({seed(" rank(close)", 5), seed("rank(close)", 5)});
  EXPECT_EQ(out3.expressions.size(), 66u);
  // Two spaces before rank: one from the template, one from the seed.
  EXPECT_FALSE(decays_of(out3, "trade_when(ts_zscore(returns, 60) > 2,  rank(close), -1)").empty());
}

TEST(SeedGenerators, BlankSeeds) {
  // Stage 3 skips blank seeds; stage 2 uses every seed as stored.
  auto out3 = run3({seed("", 5), seed(" \t", 5), seed("\xE3\x80\x80", 5)});
  // The third seed is U+3000 in UTF-8 and counts as blank too. A list of nothing but blanks
  // succeeds with an empty output; it isn't treated like an empty list.
  EXPECT_TRUE(out3.expressions.empty());
  EXPECT_EQ(out3.pair_count, 0u);
  EXPECT_EQ(out3.seed_count, 3u);
  EXPECT_EQ(out3.distinct_seed_count, 0u);

  auto out2 = run2({seed("", 5), seed(" \t", 5)});
  EXPECT_EQ(out2.distinct_seed_count, 0u);
  // The empty text and the space with tab are both blank but differ as texts, so each gets its own
  // 15 expressions.
  EXPECT_EQ(out2.expressions.size(), 30u);
  EXPECT_FALSE(decays_of(out2, "group_zscore(,densify(market))").empty());

  out3 = run3({seed("", 1), seed("x", 2)});
  EXPECT_EQ(out3.expressions.size(), 33u);
  // seed_count includes the blank seed that step3 skipped, while distinct_seed_count doesn't.
  EXPECT_EQ(out3.seed_count, 2u);
  EXPECT_EQ(out3.distinct_seed_count, 1u);
}

TEST(SeedGenerators, PlaceholderNameInsideASeedStaysAsItIs) {
  auto out2 = run2({seed("ts_delta(EXPR_x, 5)", 5)});
  // Inserted text isn't searched for placeholders again; otherwise the EXPR in the seed would be
  // replaced as well.
  EXPECT_FALSE(decays_of(out2, "group_rank(ts_delta(EXPR_x, 5),densify(market))").empty());
  auto out3 = run3({seed("EXPR", 5)});
  EXPECT_FALSE(decays_of(out3, "trade_when(ts_arg_max(close, 5) == 0, EXPR, -1)").empty());
  EXPECT_EQ(out3.expressions.size(), 33u);
}

TEST(SeedGenerators, TextListMatchesTheGenerator) {
  // Repeats, blanks, non-ASCII, and seeds that are prefixes of others: "a," fills to
  // "...(a,,densify(..." which sorts before "...(a,densify(...", against the seeds' own order.
  std::vector<GeneratorSeed> seeds = {
      seed("b", 1),   seed("a", 2),   seed(" a", 3),   seed("b", 4),  seed("\xC3\xA9", 5),
      seed("", 6),    seed("a,", 7),  seed("a,d", 8),  seed("a)", 9), seed("a,densify(", 10),
      seed("a~", 11), seed("a,", 12), seed("\x7F", 13)};
  std::vector<std::string> streamed;
  // The callback receives a view, so the text is copied to keep it beyond the call.
  step2::for_each_step2_default_expression(
      seeds, [&](std::string_view text) { streamed.emplace_back(text); });
  EXPECT_EQ(streamed, run2(seeds).expressions);
}

TEST(SeedGenerators, FilledTextsComeSortedAndDistinctForAnyTemplates) {
  // Templates with several holes, none, and fills that coincide across templates.
  const std::vector<ExpressionTemplate> templates = {
      ExpressionTemplate("f(X,X)", {"X"}), ExpressionTemplate("f(X)", {"X"}),
      ExpressionTemplate("f(a)", {"X"}), ExpressionTemplate("X", {"X"}),
      ExpressionTemplate("X,X)", {"X"})};
  // "a" is repeated, and some fills meet across templates: "a,a" in f(X) and "a" in f(X,X) both
  // give "f(a,a)". The byte 0xFF must sort last, which needs a comparison of unsigned bytes.
  const std::vector<std::string_view> values = {"a", "a,a", "", "a)", "b", "a", "f(a", "\xFF"};
  // The slow reference: all 5 * 8 = 40 fills, then sorted with repeats removed.
  std::vector<std::string> expected;
  for (const auto& t : templates) {
    for (std::string_view v : values) expected.push_back(t.fill(v));
  }
  sort_unique_texts(expected);
  std::vector<std::string> got;
  for_each_sorted_filled_text(templates, values,
                              [&](std::string_view text) { got.emplace_back(text); });
  EXPECT_EQ(got, expected);
  got.clear();
  // Without values nothing is produced, not even from "f(a)", which has no hole to fill.
  for_each_sorted_filled_text(templates, {},
                              [&](std::string_view text) { got.emplace_back(text); });
  EXPECT_TRUE(got.empty());
}

TEST(SeedGenerators, LookupsAcceptOnlyTheExactDefaultIds) {
  ASSERT_TRUE(step2::resolve_step2_generator("step2_default").has_value());
  // Compares addresses: the lookup must return the one shared generator, not a copy.
  EXPECT_EQ(*step2::resolve_step2_generator("step2_default"), &step2::step2_default_generator());
  ASSERT_TRUE(step3::resolve_step3_generator("step3_default").has_value());
  EXPECT_EQ(*step3::resolve_step3_generator("step3_default"), &step3::step3_default_generator());
  // The match is exact, so case and surrounding white space matter. The id of the other step is
  // unknown too, and the message repeats the id unaltered.
  for (const std::string id :
       {"Step2_default", " step2_default", "step3_default", "step1_default", ""}) {
    auto r = step2::resolve_step2_generator(id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "未知的 step2 生成策略: " + id);
  }
  for (const std::string id : {"STEP3_DEFAULT", "step3_default\n", "step2_default"}) {
    auto r = step3::resolve_step3_generator(id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "未知的 step3 生成策略: " + id);
  }
}

TEST(ExpressionTemplate, FillsEveryHoleInOnePass) {
  // The two placeholder names are distinct, as case counts. FIELDFIELD holds two holes with no
  // text between them, which makes four in total.
  ExpressionTemplate t("a FIELD b {field} FIELDFIELD", {"FIELD", "{field}"});
  EXPECT_EQ(t.hole_count(), 4u);
  // The value is itself a placeholder name and stays as inserted.
  EXPECT_EQ(t.fill("{field}"), "a {field} b {field} {field}{field}");
  // An empty value removes the holes but keeps the spaces around them.
  EXPECT_EQ(t.fill(""), "a  b  ");
  ExpressionTemplate none("plain", {"EXPR"});
  EXPECT_EQ(none.fill("x"), "plain");
}

}  // namespace
}  // namespace signalyard::app_service
