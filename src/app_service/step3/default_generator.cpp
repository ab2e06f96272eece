/*
 * Wraps seeds in trade_when, one expression for each pairing of an entry with an exit condition,
 * and keeps the decays of the seeds behind them. generate refuses an empty list, fills the
 * templates, brings equal texts together by sorting and passes the pairs on to
 * make_seed_generator_output. The template table and the generator are function-local statics,
 * built on first use and shared by later calls.
 */
#include "app_service/step3/default_generator.h"

#include <algorithm>
#include <array>

namespace signalyard::app_service::step3 {

std::span<const ExpressionTemplate> step3_default_templates() {
  static const std::vector<ExpressionTemplate> templates = [] {
    static constexpr std::array<std::string_view, 11> kEntries = {
        "ts_arg_max(volume, 5) == 0",
        "ts_corr(close, volume, 252) <= 0",
        "ts_mean(volume, 10) > ts_mean(volume, 60)",
        "group_rank(ts_std_dev(returns, 60), sector) > 0.7",
        "ts_zscore(returns, 60) > 2",
        "ts_std_dev(returns, 5) > ts_std_dev(returns, 20)",
        "ts_arg_max(close, 5) == 0",
        "ts_corr(close, volume, 5) > 0.3",
        "ts_corr(close, volume, 5) < 0.3",
        "ts_corr(close, volume, 20) > 0",
        "ts_regression(returns, ts_step(5), 5, lag = 0, rettype = 2) > 0",
    };
    static constexpr std::array<std::string_view, 3> kExits = {
        "abs(returns) > 0.1",
        "-1",
        "days_from_last_change(ern3_pre_reptime) > 20",
    };
    std::vector<ExpressionTemplate> out;
    for (std::string_view entry : kEntries) {
      for (std::string_view exit : kExits) {
        // The seed goes in as the second argument, between the two conditions: the first entry and
        // exit give trade_when(ts_arg_max(volume, 5) == 0, EXPR, abs(returns) > 0.1).
        std::string text = "trade_when(";
        text += entry;
        text += ", EXPR, ";
        text += exit;
        text += ')';
        out.push_back(ExpressionTemplate(text, {"EXPR"}));
      }
    }
    return out;
  }();
  return templates;
}

common::Result<SeedGeneratorOutput> Step3DefaultGenerator::generate(
    const Step3GeneratorInput& input) const {
  if (input.seeds.empty()) return common::fail("step3 生成器至少需要一条 step2 alpha 输入");
  auto pairs = apply_seed_templates(step3_default_templates(), input.seeds, true);
  // Stable: an expression's decays stay in seed order, repeats included.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const ExpressionDecay& a, const ExpressionDecay& b) {
                     // Compares the text alone, since comparing decays too would lose the seed
                     // order. Decays 5, 3, 5 of one expression stay 5, 3, 5, and no duplicates are
                     // erased afterwards.
                     return a.expression < b.expression;
                   });
  return make_seed_generator_output(name(), input.seeds, std::move(pairs));
}

const Step3DefaultGenerator& step3_default_generator() {
  static const Step3DefaultGenerator instance;
  return instance;
}

common::Result<const Step3ExpressionGenerator*> resolve_step3_generator(
    std::string_view strategy_id) {
  if (strategy_id == kStep3DefaultStrategyId) return &step3_default_generator();
  return common::fail("未知的 step3 生成策略: " + std::string(strategy_id));
}

}  // namespace signalyard::app_service::step3
