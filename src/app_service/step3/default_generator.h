// The stage-3 generator interface and the default stage-3 generator "step3_default": every
// non-blank seed wrapped in trade_when with an entry and an exit condition.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_service/pools/expression_generator.h"
#include "common/error.h"

namespace signalyard::app_service::step3 {

inline constexpr std::string_view kStep3DefaultStrategyId = "step3_default";

struct Step3GeneratorInput {
  std::vector<GeneratorSeed> seeds;  // in the order the pool builder selected them
};

using Step3ExpressionGenerator = ExpressionGenerator<Step3GeneratorInput, SeedGeneratorOutput>;

class Step3DefaultGenerator final : public Step3ExpressionGenerator {
 public:
  [[nodiscard]] std::string_view name() const override { return kStep3DefaultStrategyId; }
  // Fails only on an empty seed list. Blank seeds yield nothing. Each expression carries the
  // decays of the seeds that produced it in seed order, repeats included.
  [[nodiscard]] common::Result<SeedGeneratorOutput> generate(
      const Step3GeneratorInput& input) const override;
};

// The one shared instance.
const Step3DefaultGenerator& step3_default_generator();

// The generator a stage-3 request names; the id is compared byte for byte.
common::Result<const Step3ExpressionGenerator*> resolve_step3_generator(
    std::string_view strategy_id);

// The 33 templates in table order (entry condition by entry condition, each with its three exit
// conditions); "EXPR" stands for the seed expression.
std::span<const ExpressionTemplate> step3_default_templates();

}  // namespace signalyard::app_service::step3
