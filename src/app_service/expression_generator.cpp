/*
 * Cuts template texts at their placeholders into literal pieces, so that filling one is plain
 * concatenation, and crosses such templates with seed expressions into expression and decay pairs.
 * The pairs come out seed by seed, each seed running through the templates in order. The finished
 * pair list is then packed with its counts and a plain expression list, which is free of repeats
 * only if equal expressions stand next to each other in the pairs.
 */
#include "app_service/expression_generator.h"

#include <algorithm>

#include "common/unicode.h"

namespace signalyard::app_service {

// Leaves one piece more than there are holes: "f(X)+X" with placeholder "X" gives "f(", ")+" and
// "". The first placeholder in list order that matches wins, so a longer one must precede its own
// prefix.
ExpressionTemplate::ExpressionTemplate(std::string_view text,
                                       std::initializer_list<std::string_view> placeholders) {
  std::string piece;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t matched = 0;
    for (std::string_view p : placeholders) {
      // An empty placeholder would match everywhere with length 0 and end the search before later
      // ones are tried.
      if (!p.empty() && text.substr(i, p.size()) == p) {
        matched = p.size();
        break;
      }
    }
    if (matched > 0) {
      pieces_.push_back(std::move(piece));
      piece.clear();
      i += matched;
    } else {
      piece.push_back(text[i]);
      ++i;
    }
  }
  pieces_.push_back(std::move(piece));
}

void ExpressionTemplate::fill_into(std::string_view value, std::string& out) const {
  out += pieces_.front();
  for (std::size_t k = 1; k < pieces_.size(); ++k) {
    out += value;
    out += pieces_[k];
  }
}

std::string ExpressionTemplate::fill(std::string_view value) const {
  std::size_t size = value.size() * hole_count();
  for (const auto& p : pieces_) size += p.size();
  std::string out;
  out.reserve(size);
  fill_into(value, out);
  return out;
}

void sort_unique_texts(std::vector<std::string>& texts) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned values:
  // that is UTF-8 byte order with a prefix first.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

// Blank seeds are not counted, and seeds that differ only in outer white space count once.
std::uint64_t count_distinct_seed_expressions(std::span<const GeneratorSeed> seeds) {
  std::vector<std::string> trimmed;
  trimmed.reserve(seeds.size());
  for (const auto& seed : seeds) {
    std::string_view t = common::trim_white_space(seed.expression);
    if (!t.empty()) trimmed.emplace_back(t);
  }
  sort_unique_texts(trimmed);
  return trimmed.size();
}

std::vector<ExpressionDecay> apply_seed_templates(std::span<const ExpressionTemplate> templates,
                                                  std::span<const GeneratorSeed> seeds,
                                                  bool skip_blank_seeds) {
  std::vector<ExpressionDecay> pairs;
  pairs.reserve(seeds.size() * templates.size());
  for (const auto& seed : seeds) {
    // Trimming serves only this test; the template receives the seed text untrimmed.
    if (skip_blank_seeds && common::trim_white_space(seed.expression).empty()) continue;
    for (const auto& t : templates) pairs.push_back({t.fill(seed.expression), seed.decay});
  }
  return pairs;
}

SeedGeneratorOutput make_seed_generator_output(std::string_view strategy_id,
                                               std::span<const GeneratorSeed> seeds,
                                               std::vector<ExpressionDecay> pairs) {
  SeedGeneratorOutput out;
  out.strategy_id = std::string(strategy_id);
  out.seed_count = seeds.size();
  out.distinct_seed_count = count_distinct_seed_expressions(seeds);
  for (const auto& p : pairs) {
    if (out.expressions.empty() || out.expressions.back() != p.expression) {
      out.expressions.push_back(p.expression);
    }
  }
  out.pair_count = pairs.size();
  // The move empties the list, so its size and expressions are read above.
  out.expression_decays = std::move(pairs);
  return out;
}

}  // namespace signalyard::app_service
