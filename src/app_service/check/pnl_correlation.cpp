#include "app_service/check/pnl_correlation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "app_service/check/pnl_cache.h"
#include "storage/busy_retry.h"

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
// (GCC says ThreadSanitizer with __SANITIZE_THREAD__, clang with __has_feature.)
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIGNALYARD_THREAD_SANITIZER
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(SIGNALYARD_THREAD_SANITIZER)
#define SIGNALYARD_FMA_CLONES
#else
#define SIGNALYARD_FMA_CLONES __attribute__((target_clones("fma", "default")))
#endif
SIGNALYARD_FMA_CLONES DeviationSums deviation_sums(const double* xs, const double* ys,
                                                   std::size_t n, double mx, double my) {
  // Aggregate-initialized: clang does not emit the implicit constructor a clone would call.
  DeviationSums s{};
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = xs[i] - mx;
    const double dy = ys[i] - my;
    s.sxy = std::fma(dx, dy, s.sxy);
    s.sxx = std::fma(dx, dx, s.sxx);
    s.syy = std::fma(dy, dy, s.syy);
  }
  return s;
}

// The sum of squared deviations from `mean`, as deviation_sums takes sxx.
SIGNALYARD_FMA_CLONES double square_sum(const double* xs, std::size_t n, double mean) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = xs[i] - mean;
    s = std::fma(d, d, s);
  }
  return s;
}

// The peers whose cross sums one pass takes side by side: enough independent chains of fused
// multiply-adds to keep the units busy, where one chain waits on each step's result.
constexpr std::size_t kLanes = 4;

// sxy of x with each of kLanes series over n days, each sum as deviation_sums takes it.
SIGNALYARD_FMA_CLONES void cross_sums(const double* x, double mx, const double* const* ys,
                                      const double* mys, std::size_t n, double* out) {
  double s[kLanes] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx;
    for (std::size_t k = 0; k < kLanes; ++k) s[k] = std::fma(dx, ys[k][i] - mys[k], s[k]);
  }
  for (std::size_t k = 0; k < kLanes; ++k) out[k] = s[k];
}

// The mean of n values summed in order.
double mean_of(const double* xs, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += xs[i];
  return sum / static_cast<double>(n);
}

// r from the three sums: none for a zero or infinite denominator or a result not finite.
std::optional<double> pearson_of_sums(double sxy, double sxx, double syy) {
  const double denominator = std::sqrt(sxx) * std::sqrt(syy);
  if (denominator == 0.0) return std::nullopt;
  const double r = sxy / denominator;
  if (!std::isfinite(r) || !std::isfinite(denominator)) return std::nullopt;
  return r;
}

// Pearson's r of n aligned pairs, the sums taken in pair order.
std::optional<double> pearson_of_pairs(const double* xs, const double* ys, std::size_t n) {
  if (n < 2) return std::nullopt;
  const DeviationSums s = deviation_sums(xs, ys, n, mean_of(xs, n), mean_of(ys, n));
  return pearson_of_sums(s.sxy, s.sxx, s.syy);
}

std::uint64_t hash_days(const std::vector<PnlDay>& days) {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(days.data()), days.size() * sizeof(PnlDay)));
}

// The alpha's cache row as a load takes it.
struct CachedSeries {
  bool found = false;                   // the table has a row
  AlphaPnlSeries series;                // its series (empty for a stored empty list)
  std::optional<std::string> bad_date;  // the message of the first date that does not parse
};

// Errors: those of the cache read (a text of another shape included).
common::Result<CachedSeries> read_cached_series(storage::Connection& db,
                                                const std::string& alpha_id) {
  CachedSeries cached;
  std::vector<std::pair<PnlDay, double>> pairs;
  auto found = visit_cached_pnl_series(
      db, alpha_id, [&](std::string_view text, double value) -> common::Status {
        auto date = parse_pnl_date(text);
        if (!date) {
          cached.bad_date = fmt::format("failed to deserialize cached pnl series for {}: {}",
                                        alpha_id, date.error().message());
          return common::fail(*cached.bad_date);
        }
        pairs.emplace_back(pnl_day(*date), value);
        return common::Status();
      });
  if (cached.bad_date) return cached;
  if (!found) return tl::unexpected(std::move(found.error()));
  cached.found = *found;
  if (!pairs.empty()) cached.series = pnl_series_from_pairs(std::move(pairs));
  return cached;
}

}  // namespace

std::optional<AlphaPnlSeries> read_cached_pnl_series_ahead(storage::WorkspaceAccess workspace,
                                                           const std::string& alpha_id) {
  auto db = workspace.connection();
  if (!db) return std::nullopt;
  auto cached = read_cached_series(**db, alpha_id);
  if (!cached || cached->bad_date || cached->series.empty()) return std::nullopt;
  return std::move(cached->series);
}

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

const PnlSeriesSummary& PnlCorrelator::summary(const AlphaPnlSeries& series) {
  auto [it, added] = summaries_.try_emplace(&series);
  PnlSeriesSummary& summary = it->second;
  if (!added) return summary;
  summary.series = &series;
  const std::size_t n = series.size();
  if (n > 0) {
    summary.mean = mean_of(series.values.data(), n);
    summary.sxx = square_sum(series.values.data(), n, summary.mean);
  }
  const std::uint64_t hash = hash_days(series.days);
  for (auto [same, end] = calendars_.equal_range(hash); same != end; ++same) {
    if (same->second->series->days == series.days) {
      summary.calendar = same->second->calendar;
      return summary;
    }
  }
  summary.calendar = calendar_count_++;
  calendars_.emplace(hash, &summary);
  return summary;
}

void PnlCorrelator::correlate(const PnlSeriesSummary& x,
                              std::span<const PnlSeriesSummary* const> ys,
                              std::span<std::optional<double>> out) {
  const AlphaPnlSeries& xs = *x.series;
  const std::size_t n = xs.size();
  // The peers on x's calendar, kLanes at a time; a short last group repeats its first peer.
  std::size_t lane_of[kLanes];
  std::size_t lanes = 0;
  const auto run_lanes = [&] {
    const double* values[kLanes];
    double means[kLanes];
    double sxy[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
      const PnlSeriesSummary& y = *ys[lane_of[k < lanes ? k : 0]];
      values[k] = y.series->values.data();
      means[k] = y.mean;
    }
    cross_sums(xs.values.data(), x.mean, values, means, n, sxy);
    for (std::size_t k = 0; k < lanes; ++k) {
      out[lane_of[k]] = pearson_of_sums(sxy[k], x.sxx, ys[lane_of[k]]->sxx);
    }
    lanes = 0;
  };
  for (std::size_t i = 0; i < ys.size(); ++i) {
    const PnlSeriesSummary& y = *ys[i];
    if (y.calendar != x.calendar) {
      out[i] = pearson_correlation(xs, *y.series);
    } else if (n < 2) {
      out[i] = std::nullopt;
    } else {
      lane_of[lanes++] = i;
      if (lanes == kLanes) run_lanes();
    }
  }
  if (lanes > 0) run_lanes();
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
  auto cached = read_cached_series(**db, alpha_id);
  if (!cached) return tl::unexpected(std::move(cached.error()));
  if (cached->bad_date) {
    failures.emplace(alpha_id, *cached->bad_date);
    return common::fail(std::move(*cached->bad_date));
  }
  const bool had_row = cached->found;
  if (!cached->series.empty()) {
    auto [it, inserted] = series.emplace(alpha_id, std::move(cached->series));
    return std::cref(it->second);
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
  const auto rows = pnl_series_to_rows(*fetched);
  if (auto written = storage::BusyRetry{.stop = context.stop}.run(
          [&] { return write_cached_pnl_series(**db, alpha_id, rows, *context.clock); });
      !written) {
    return tl::unexpected(std::move(written.error()));
  }
  auto [it, inserted] = series.emplace(alpha_id, std::move(*fetched));
  return std::cref(it->second);
}

}  // namespace signalyard::app_service::alphas
