// The stage-1 generator interface and the default stage-1 generator "step1_default".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_service/pools/expression_generator.h"
#include "app_service/pools/step1_generator_config.h"
#include "common/error.h"

namespace signalyard::app_service::step1 {

inline constexpr std::string_view kStep1DefaultStrategyId = "step1_default";

// One data field as the generator sees it.
struct GeneratorFieldInput {
  std::string id;         // the BRAIN data-field id, e.g. close
  std::string fieldType;  // "MATRIX" and "VECTOR" are used; other values are ignored
};

struct Step1GeneratorInput {
  std::vector<GeneratorFieldInput> fields;  // in the order the platform listed them
  Step1GeneratorConfig config;
};

struct Step1GeneratorOutput {
  std::string strategy_id;
  std::vector<std::string> expressions;  // distinct, ascending byte order
  // Present only when the config asks for it: one entry per expression, with config.decay.
  std::optional<std::vector<ExpressionDecay>> expression_decays;
  std::uint64_t matrix_field_count = 0;
  std::uint64_t vector_field_count = 0;
  std::uint64_t input_field_count = 0;
  std::uint64_t expression_count = 0;
};

using Step1ExpressionGenerator = ExpressionGenerator<Step1GeneratorInput, Step1GeneratorOutput>;

class Step1DefaultGenerator final : public Step1ExpressionGenerator {
 public:
  [[nodiscard]] std::string_view name() const override { return kStep1DefaultStrategyId; }
  // Fails only on an empty field list.
  [[nodiscard]] common::Result<Step1GeneratorOutput> generate(
      const Step1GeneratorInput& input) const override;
};

// The one shared instance.
const Step1DefaultGenerator& step1_default_generator();

// The generator a stage-1 request names; the id is compared byte for byte.
common::Result<const Step1ExpressionGenerator*> resolve_step1_generator(
    std::string_view strategy_id);

// The default generator's expressions for `fields`: distinct, in ascending byte order. An empty
// list gives an empty result (the generator itself refuses an empty list).
std::vector<std::string> step1_default_expressions(std::span<const GeneratorFieldInput> fields);

}  // namespace signalyard::app_service::step1
