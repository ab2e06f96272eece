#include "app_service/pools/expression_generator.h"

#include <algorithm>

#include "common/unicode.h"

namespace signalyard::app_service {

ExpressionTemplate::ExpressionTemplate(std::string_view text,
                                       std::initializer_list<std::string_view> placeholders) {
  std::string piece;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t matched = 0;
    for (std::string_view p : placeholders) {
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

namespace {

// Whether t.fill(a) sorts before t.fill(b), byte-wise, without building either. Both fills open
// with the same first piece; after it they run a, piece 1, a, piece 2, ... against b, piece 1,
// b, ... (a value that is a prefix of the other can sort either way, so the value order alone
// does not decide).
bool fill_less(const ExpressionTemplate& t, std::string_view a, std::string_view b) {
  const auto& pieces = t.pieces();
  // Segment k after the first piece: the value when k is even, piece k / 2 + 1 when odd.
  const std::size_t segments = 2 * t.hole_count();
  struct Cursor {
    std::string_view value;
    std::size_t k = 0;
    std::string_view rest;
  };
  // Makes `rest` non-empty; false at the end of the fill.
  const auto fill_rest = [&](Cursor& c) {
    while (c.rest.empty()) {
      if (c.k == segments) return false;
      c.rest = c.k % 2 == 0 ? c.value : std::string_view(pieces[c.k / 2 + 1]);
      ++c.k;
    }
    return true;
  };
  Cursor x{a, 0, {}};
  Cursor y{b, 0, {}};
  for (;;) {
    const bool more_x = fill_rest(x);
    const bool more_y = fill_rest(y);
    if (!more_x || !more_y) return !more_x && more_y;
    const std::size_t n = std::min(x.rest.size(), y.rest.size());
    if (const int c = x.rest.substr(0, n).compare(y.rest.substr(0, n)); c != 0) return c < 0;
    x.rest.remove_prefix(n);
    y.rest.remove_prefix(n);
  }
}

}  // namespace

void for_each_sorted_filled_text(std::span<const ExpressionTemplate> templates,
                                 std::span<const std::string_view> values,
                                 const std::function<void(std::string_view)>& sink) {
  // Equal values fill equal texts: keep one of each, in value order.
  std::vector<std::size_t> by_value(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) by_value[i] = i;
  std::sort(by_value.begin(), by_value.end(),
            [&](std::size_t x, std::size_t y) { return values[x] < values[y]; });
  by_value.erase(std::unique(by_value.begin(), by_value.end(),
                             [&](std::size_t x, std::size_t y) { return values[x] == values[y]; }),
                 by_value.end());

  // One order per template; most templates keep the value order, which is then shared.
  std::vector<std::vector<std::size_t>> own_orders;
  own_orders.reserve(templates.size());
  struct Stream {
    const ExpressionTemplate* t;
    const std::vector<std::size_t>* order;
    std::size_t next = 0;
    std::string head;
  };
  std::vector<Stream> streams;
  streams.reserve(templates.size());
  for (const ExpressionTemplate& t : templates) {
    const auto less = [&](std::size_t x, std::size_t y) {
      return fill_less(t, values[x], values[y]);
    };
    const std::vector<std::size_t>* order = &by_value;
    if (!std::is_sorted(by_value.begin(), by_value.end(), less)) {
      auto& own = own_orders.emplace_back(by_value);
      std::sort(own.begin(), own.end(), less);
      order = &own;
    }
    if (!order->empty()) streams.push_back({&t, order, 0, {}});
  }

  const auto advance = [&](Stream& s) {
    s.head.clear();
    s.t->fill_into(values[(*s.order)[s.next++]], s.head);
  };
  // A min-heap on the streams' current texts.
  const auto after = [](const Stream* x, const Stream* y) { return x->head > y->head; };
  std::vector<Stream*> heap;
  heap.reserve(streams.size());
  for (Stream& s : streams) {
    advance(s);
    heap.push_back(&s);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  std::string last;
  bool any = false;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    Stream& s = *heap.back();
    if (!any || s.head != last) {
      sink(s.head);
      any = true;
      last.swap(s.head);  // s.head is refilled below
    }
    if (s.next < s.order->size()) {
      advance(s);
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
}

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
  out.expression_decays = std::move(pairs);
  return out;
}

}  // namespace signalyard::app_service
