/*
 * Generates stage-2 expressions by filling seeds into a fixed table of group-operator templates.
 * The table feeds two paths: generate pairs the expressions with decays, then sorts and
 * deduplicates them for the pool output, while the streaming function passes bare texts to a sink.
 * The strategy lookup hands out one shared generator that holds no state.
 */
#include "app_service/step2/default_generator.h"

#include <algorithm>
#include <array>
#include <string>
#include <tuple>

namespace signalyard::app_service::step2 {

std::span<const ExpressionTemplate> step2_default_templates() {
  // Built once, on first use, and only read after that, so the returned span outlives the call.
  // The first of the entries reads group_neutralize(EXPR,densify(market)).
  static const std::vector<ExpressionTemplate> templates = [] {
    static constexpr std::array<std::string_view, 3> kOperators = {"group_neutralize", "group_rank",
                                                                   "group_zscore"};
    static constexpr std::array<std::string_view, 5> kGroups = {"market", "sector", "industry",
                                                                "subindustry", "country"};
    std::vector<ExpressionTemplate> out;
    for (std::string_view op : kOperators) {
      for (std::string_view g : kGroups) {
        std::string text(op);
        text += "(EXPR,densify(";
        text += g;
        text += "))";
        out.push_back(ExpressionTemplate(text, {"EXPR"}));
      }
    }
    return out;
  }();
  return templates;
}

void for_each_step2_default_expression(std::span<const GeneratorSeed> seeds,
                                       const std::function<void(std::string_view)>& sink) {
  std::vector<std::string_view> values;
  values.reserve(seeds.size());
  // The views borrow the text of `seeds`, which must stay unchanged until the call below returns.
  for (const auto& seed : seeds) values.emplace_back(seed.expression);
  for_each_sorted_filled_text(step2_default_templates(), values, sink);
}

common::Result<SeedGeneratorOutput> Step2DefaultGenerator::generate(
    const Step2GeneratorInput& input) const {
  if (input.seeds.empty()) return common::fail("step2 生成器至少需要一条 step1 alpha 输入");
  auto pairs = apply_seed_templates(step2_default_templates(), input.seeds, false);
  // Each expression keeps the set of its distinct decays, ascending.
  std::sort(pairs.begin(), pairs.end(), [](const ExpressionDecay& a, const ExpressionDecay& b) {
    return std::tie(a.expression, a.decay) < std::tie(b.expression, b.decay);
  });
  // unique drops only adjacent equals, so it relies on the sort above: decays 5, 3, 5 of one
  // expression become 3, 5, 5 and then 3, 5.
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return make_seed_generator_output(name(), input.seeds, std::move(pairs));
}

const Step2DefaultGenerator& step2_default_generator() {
  static const Step2DefaultGenerator instance;
  return instance;
}

common::Result<const Step2ExpressionGenerator*> resolve_step2_generator(
    std::string_view strategy_id) {
  if (strategy_id == kStep2DefaultStrategyId) return &step2_default_generator();
  return common::fail("未知的 step2 生成策略: " + std::string(strategy_id));
}

}  // namespace signalyard::app_service::step2
