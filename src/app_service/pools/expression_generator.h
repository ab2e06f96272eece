// The expression generator interface and what the stage generators share.
//
// A generator turns the raw material of one stage (data fields for stage 1, seed alphas for
// stages 2 and 3) into a sorted, duplicate-free list of alpha expressions. Generators are pure
// and stateless: each default generator is one immutable instance that lives for the whole
// program and may be used from any number of threads.
//
// This header and the generator sources use only the standard library and the src/common
// headers, because the comparison tool compiles the same sources into its own build.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace signalyard::app_service {

// One generated expression with the decay it is simulated with.
struct ExpressionDecay {
  std::string expression;
  std::int32_t decay = 0;

  friend bool operator==(const ExpressionDecay&, const ExpressionDecay&) = default;
};

// One seed alpha handed to the stage-2 and stage-3 generators.
struct GeneratorSeed {
  std::string alpha_id;
  std::string expression;  // as stored in the local library, untrimmed
  std::optional<std::string> tag;
  std::int32_t decay = 0;
};

// What the stage-2 and stage-3 generators return.
struct SeedGeneratorOutput {
  std::string strategy_id;
  std::vector<std::string> expressions;  // distinct, ascending byte order
  // For each element of `expressions`, in that order, one entry per decay.
  std::vector<ExpressionDecay> expression_decays;
  std::uint64_t seed_count = 0;
  // Distinct seed expressions that are not blank, compared after trimming.
  std::uint64_t distinct_seed_count = 0;
  std::uint64_t pair_count = 0;
};

// The interface every generator offers; one shape for all stages, with the stage's own input
// and output records.
template <class Input, class Output>
class ExpressionGenerator {
 public:
  using InputType = Input;
  using OutputType = Output;

  ExpressionGenerator() = default;
  ExpressionGenerator(const ExpressionGenerator&) = delete;
  ExpressionGenerator& operator=(const ExpressionGenerator&) = delete;
  virtual ~ExpressionGenerator() = default;

  // The strategy id, e.g. "step1_default".
  [[nodiscard]] virtual std::string_view name() const = 0;
  // One input record in, one output record or one error text out.
  [[nodiscard]] virtual common::Result<Output> generate(const Input& input) const = 0;
};

// A template text cut at its placeholders. Filling puts the value into every hole in one pass
// over the template: the inserted value is never scanned again, so a value that itself contains
// a placeholder name stays as it is.
class ExpressionTemplate {
 public:
  ExpressionTemplate(std::string_view text, std::initializer_list<std::string_view> placeholders);

  // Literal pieces; the value goes between each two consecutive pieces.
  [[nodiscard]] const std::vector<std::string>& pieces() const { return pieces_; }
  [[nodiscard]] std::size_t hole_count() const { return pieces_.size() - 1; }
  [[nodiscard]] std::string fill(std::string_view value) const;
  // Appends the filled template to `out`.
  void fill_into(std::string_view value, std::string& out) const;

 private:
  std::vector<std::string> pieces_;
};

// Sorts texts by byte-wise comparison (a prefix first) and drops repeats.
void sort_unique_texts(std::vector<std::string>& texts);

// Every value filled into every template, handed to `sink` in the order and with the repeats
// dropped that sort_unique_texts would give the whole list, while holding only one text per
// template: each template's fills are ordered once (by index, without building them) and the
// templates' ordered streams are merged. The view passed to `sink` lasts until it returns.
void for_each_sorted_filled_text(std::span<const ExpressionTemplate> templates,
                                 std::span<const std::string_view> values,
                                 const std::function<void(std::string_view)>& sink);

// Number of distinct seed expressions that are not blank, compared after trimming.
std::uint64_t count_distinct_seed_expressions(std::span<const GeneratorSeed> seeds);

// Every seed (in order) through every template (in order), each paired with the seed's decay.
// With `skip_blank_seeds`, a seed whose expression is blank after trimming yields nothing.
// Seeds are used exactly as stored, untrimmed.
std::vector<ExpressionDecay> apply_seed_templates(std::span<const ExpressionTemplate> templates,
                                                  std::span<const GeneratorSeed> seeds,
                                                  bool skip_blank_seeds);

// The seed generators' output from their (expression, decay) pairs, which must already be in
// output order (ascending expression, then each expression's decays in their final order).
SeedGeneratorOutput make_seed_generator_output(std::string_view strategy_id,
                                               std::span<const GeneratorSeed> seeds,
                                               std::vector<ExpressionDecay> pairs);

}  // namespace signalyard::app_service
