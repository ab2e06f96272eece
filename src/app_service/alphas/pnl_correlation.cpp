#include "app_service/alphas/pnl_correlation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "app_service/alphas/pnl_cache.h"

namespace signalyard::app_service::alphas {

namespace {

struct DeviationSums {
  double sxy = 0;
  double sxx = 0;
  double syy = 0;
};

// The sums of products of deviations over aligned pairs, each step one fused multiply-add
// (exactly rounded whichever clone runs; the FMA clone makes it an instruction, not a libm
// call). Kept apart from the means so that nothing else in here can be contracted.
// ThreadSanitizer builds get the one plain version: the loader runs a clone's resolver before
// the sanitizer's runtime is up, and the instrumented resolver crashes the program at start.
#if defined(__SANITIZE_THREAD__)
#define SIGNALYARD_FMA_CLONES
#else
#define SIGNALYARD_FMA_CLONES __attribute__((target_clones("fma", "default")))
#endif
SIGNALYARD_FMA_CLONES DeviationSums deviation_sums(const double* xs, const double* ys,
                                                   std::size_t n, double mx, double my) {
  DeviationSums s;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = xs[i] - mx;
    const double dy = ys[i] - my;
    s.sxy = std::fma(dx, dy, s.sxy);
    s.sxx = std::fma(dx, dx, s.sxx);
    s.syy = std::fma(dy, dy, s.syy);
  }
  return s;
}

// Pearson's r of n aligned pairs, the sums taken in pair order.
std::optional<double> pearson_of_pairs(const double* xs, const double* ys, std::size_t n) {
  if (n < 2) return std::nullopt;
  double sum_x = 0;
  double sum_y = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum_x += xs[i];
    sum_y += ys[i];
  }
  const double mx = sum_x / static_cast<double>(n);
  const double my = sum_y / static_cast<double>(n);
  const DeviationSums s = deviation_sums(xs, ys, n, mx, my);
  const double denominator = std::sqrt(s.sxx) * std::sqrt(s.syy);
  if (denominator == 0.0) return std::nullopt;
  const double r = s.sxy / denominator;
  if (!std::isfinite(r) || !std::isfinite(denominator)) return std::nullopt;
  return r;
}

}  // namespace

std::optional<double> pearson_correlation(const AlphaPnlSeries& x, const AlphaPnlSeries& y) {
  if (x.empty() || y.empty()) return std::nullopt;
  // Series kept on one calendar (the platform's trading days) hold the same days wherever they
  // overlap: the common dates are then the overlap itself, and its values are the pairs in
  // place, in date order.
  const auto x_begin = std::lower_bound(x.days.begin(), x.days.end(), y.days.front());
  const auto x_end = std::upper_bound(x_begin, x.days.end(), y.days.back());
  const auto y_begin = std::lower_bound(y.days.begin(), y.days.end(), x.days.front());
  const auto y_end = std::upper_bound(y_begin, y.days.end(), x.days.back());
  if (x_end - x_begin == y_end - y_begin && std::equal(x_begin, x_end, y_begin)) {
    return pearson_of_pairs(x.values.data() + (x_begin - x.days.begin()),
                            y.values.data() + (y_begin - y.days.begin()),
                            static_cast<std::size_t>(x_end - x_begin));
  }
  // Otherwise the merge walk gathers the pairs into per-thread buffers.
  thread_local std::vector<double> xs;
  thread_local std::vector<double> ys;
  xs.clear();
  ys.clear();
  const std::size_t nx = x.days.size();
  const std::size_t ny = y.days.size();
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < nx && j < ny) {
    const PnlDay dx = x.days[i];
    const PnlDay dy = y.days[j];
    if (dx < dy) {
      ++i;
    } else if (dy < dx) {
      ++j;
    } else {
      xs.push_back(x.values[i]);
      ys.push_back(y.values[j]);
      ++i;
      ++j;
    }
  }
  return pearson_of_pairs(xs.data(), ys.data(), xs.size());
}

common::Result<std::reference_wrapper<const AlphaPnlSeries>> load_alpha_pnl_series(
    const PnlFetchContext& context, storage::WorkspaceAccess workspace, const std::string& alpha_id,
    PnlSeriesMap& series, PnlFailureMap& failures) {
  if (auto failed = failures.find(alpha_id); failed != failures.end()) {
    return common::fail(failed->second);
  }
  if (auto loaded = series.find(alpha_id); loaded != series.end()) {
    return std::cref(loaded->second);
  }
  auto db = workspace.connection();
  if (!db) return tl::unexpected(std::move(db.error()));
  auto cached = read_cached_pnl_series(**db, alpha_id);
  if (!cached) return tl::unexpected(std::move(cached.error()));
  const bool had_row = cached->has_value();
  if (had_row) {
    std::vector<std::pair<PnlDay, double>> pairs;
    pairs.reserve((*cached)->size());
    for (const PnlSeriesRow& row : **cached) {
      auto date = parse_pnl_date(row.date);
      if (!date) {
        std::string message = fmt::format("failed to deserialize cached pnl series for {}: {}",
                                          alpha_id, date.error().message());
        failures.emplace(alpha_id, message);
        return common::fail(std::move(message));
      }
      pairs.emplace_back(pnl_day(*date), row.value);
    }
    if (!pairs.empty()) {
      auto [it, inserted] = series.emplace(alpha_id, pnl_series_from_pairs(std::move(pairs)));
      return std::cref(it->second);
    }
  }

  auto fetched = fetch_alpha_pnl_series(context, alpha_id);
  if (!fetched) {
    common::Error& error = fetched.error();
    // A stop or another user's session says nothing about the alpha.
    const bool remember = !had_row && !error.is(common::ErrorKind::kAborted) &&
                          check_pnl_session_user(context).has_value();
    if (!remember) return tl::unexpected(std::move(error));
    failures.emplace(alpha_id, error.message());
    return common::fail(error.message());
  }
  if (auto written =
          write_cached_pnl_series(**db, alpha_id, pnl_series_to_rows(*fetched), *context.clock);
      !written) {
    return tl::unexpected(std::move(written.error()));
  }
  auto [it, inserted] = series.emplace(alpha_id, std::move(*fetched));
  return std::cref(it->second);
}

}  // namespace signalyard::app_service::alphas
