// The stage-2 generator interface and the default stage-2 generator "step2_default": every seed
// wrapped in three group operators over five groupings.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "app_service/pools/expression_generator.h"
#include "common/error.h"

namespace signalyard::app_service::step2 {

inline constexpr std::string_view kStep2DefaultStrategyId = "step2_default";

struct Step2GeneratorInput {
  std::vector<GeneratorSeed> seeds;  // in the order the pool builder selected them
};

using Step2ExpressionGenerator = ExpressionGenerator<Step2GeneratorInput, SeedGeneratorOutput>;

class Step2DefaultGenerator final : public Step2ExpressionGenerator {
 public:
  [[nodiscard]] std::string_view name() const override { return kStep2DefaultStrategyId; }
  // Fails only on an empty seed list. Each expression carries the distinct decays of the seeds
  // that produced it, in ascending order.
  [[nodiscard]] common::Result<SeedGeneratorOutput> generate(
      const Step2GeneratorInput& input) const override;
};

// The one shared instance.
const Step2DefaultGenerator& step2_default_generator();

// The generator a stage-2 request names; the id is compared byte for byte.
common::Result<const Step2ExpressionGenerator*> resolve_step2_generator(
    std::string_view strategy_id);

// The 15 templates in table order; "EXPR" stands for the seed expression.
std::span<const ExpressionTemplate> step2_default_templates();

// The default generator's expression texts alone, distinct, in ascending byte order, handed to
// `sink` one at a time instead of collected (a list of 110,000 seeds holds about 1.65 million
// texts); an empty seed list gives none.
void for_each_step2_default_expression(std::span<const GeneratorSeed> seeds,
                                       const std::function<void(std::string_view)>& sink);

}  // namespace signalyard::app_service::step2
