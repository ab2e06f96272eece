// The self-correlation's two hot spots, each against its yardstick:
// - pearson_correlation over 1,000 pairs of 1,008-day series (the peer's dates shifted a
//   little, as a peer with a longer history has them), against a plain C loop over the same
//   pairs' pre-aligned arrays (two passes, multiply and add); at most 3 times its time;
// - read_cached_pnl_series of a 1,008-day series on the workspace's own connection (key
//   derived once per file), against a pass-phrase open with the key derived anew (the full
//   derivation, after storage::TEST_clear_derived_key_cache); at most 1/100 of it.
// Prints one line per figure; the exit status is 1 when a limit is missed.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app_service/check/pnl_cache.h"
#include "app_service/check/pnl_correlation.h"
#include "app_service/check/pnl_series.h"
#include "storage/connection_pool.h"
#include "storage/database.h"
#include "storage/sqlite.h"
#include "storage/test_seams.h"
#include "support/bench_support.h"
#include "support/bench_workspace.h"

namespace {
using signalyard::bench::BenchWorkspace;
using signalyard::bench::die;
using signalyard::bench::kKey;
using signalyard::bench::median_ms;
using signalyard::bench::must;
namespace storage = signalyard::storage;
namespace alphas = signalyard::app_service::alphas;

constexpr int kDays = 1008;
const int kPairs = signalyard::bench::sized(1000, 10);

// 1,008 weekdays from `first_day` on, with random daily PnL.
alphas::AlphaPnlSeries weekday_series(alphas::PnlDay first_day, std::mt19937_64& rng) {
  std::normal_distribution<double> pnl(0.0, 1000.0);
  alphas::AlphaPnlSeries series;
  for (alphas::PnlDay day = first_day; static_cast<int>(series.size()) < kDays; ++day) {
    if ((day + 3) % 7 >= 5) continue;  // 1970-01-01 was a Thursday: skip Saturdays, Sundays
    series.set_last(day, pnl(rng));
  }
  return series;
}

// The yardstick: Pearson's r over aligned arrays, as anyone would write it in C.
double plain_pearson(const double* x, const double* y, std::size_t n) {
  double sx = 0;
  double sy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sx += x[i];
    sy += y[i];
  }
  const double mx = sx / static_cast<double>(n);
  const double my = sy / static_cast<double>(n);
  double sxy = 0;
  double sxx = 0;
  double syy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx;
    const double dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

struct Aligned {
  std::vector<double> x;
  std::vector<double> y;
};

Aligned align(const alphas::AlphaPnlSeries& a, const alphas::AlphaPnlSeries& b) {
  Aligned out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a.days[i] < b.days[j]) {
      ++i;
    } else if (b.days[j] < a.days[i]) {
      ++j;
    } else {
      out.x.push_back(a.values[i++]);
      out.y.push_back(b.values[j++]);
    }
  }
  return out;
}

bool bench_pearson() {
  std::mt19937_64 rng(42);
  const alphas::PnlDay start = alphas::pnl_day(std::chrono::year(2021) / 1 / 4);
  const alphas::AlphaPnlSeries target = weekday_series(start, rng);
  std::vector<alphas::AlphaPnlSeries> peers;
  std::vector<Aligned> aligned;
  std::size_t common = 0;
  for (int p = 0; p < kPairs; ++p) {
    peers.push_back(weekday_series(start - (p % 10), rng));
    aligned.push_back(align(target, peers.back()));
    common += aligned.back().x.size();
  }
  double sink = 0;
  const double ours = median_ms(21, [&] {
    for (const auto& peer : peers) sink += alphas::pearson_correlation(target, peer).value_or(0);
  });
  const double plain = median_ms(21, [&] {
    for (const auto& a : aligned) sink += plain_pearson(a.x.data(), a.y.data(), a.x.size());
  });
  const double ratio = ours / plain;
  std::printf("pearson_correlation: %d pairs of %d-day series (%.0f common days a pair)\n", kPairs,
              kDays, static_cast<double>(common) / kPairs);
  std::printf("  ours (merge walk, fma):      %8.2f us a pair\n", ours * 1000 / kPairs);
  std::printf("  plain C loop, pre-aligned:   %8.2f us a pair\n", plain * 1000 / kPairs);
  std::printf("  ratio %.2f (limit 3): %s   [checksum %.3f]\n", ratio,
              ratio <= 3 ? "ok" : "TOO SLOW", sink);
  std::printf("figure pnl.pearson_over_plain_loop %.3f\n", ratio);
  return ratio <= 3;
}

bool bench_cache_read() {
  const BenchWorkspace ws("pnl", "bench");
  const auto& paths = ws.paths;
  {
    auto db = must(storage::open_encrypted_database(kKey, ws.db_path));
    must(
        db.execute("INSERT INTO alphas (alpha_id, expression, expression_hash, last_synced_at) "
                   "VALUES ('A1', 'e', 'h', 'now')"));
  }
  must(paths.active_workspace->lock()).replace({"bench", ws.db_path});
  std::mt19937_64 rng(7);
  const auto series = weekday_series(alphas::pnl_day(std::chrono::year(2021) / 1 / 4), rng);
  must(alphas::write_cached_pnl_series(paths, "A1", alphas::pnl_series_to_rows(series)));

  // A kept connection would be lent without any open: the pool is emptied first (its last
  // close checkpoints the log, which stays out of the time), then the key is derived anew.
  std::vector<double> opens;
  for (int i = 0; i < signalyard::bench::sized(9, 1); ++i) {
    storage::empty_connection_pool();
    storage::TEST_clear_derived_key_cache();
    const auto start = std::chrono::steady_clock::now();
    must(storage::open_workspace_database(paths));
    opens.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(opens.begin(), opens.end());
  const double pass_phrase = opens[opens.size() / 2];
  std::size_t rows = 0;
  const double read =
      median_ms(301, [&] { rows = must(alphas::read_cached_pnl_series(paths, "A1"))->size(); });
  if (rows != static_cast<std::size_t>(kDays)) die("the cached series did not read back whole");
  const double ratio = read / pass_phrase;
  std::printf("read_cached_pnl_series: %zu rows\n", rows);
  std::printf("  pass-phrase open, key derived anew (median of 9): %9.3f ms\n", pass_phrase);
  std::printf("  read_cached_pnl_series (median of 301):           %9.3f ms\n", read);
  std::printf("  ratio 1/%.0f (limit 1/100): %s\n", 1.0 / ratio, ratio <= 0.01 ? "ok" : "TOO SLOW");
  std::printf("figure pnl.cache_read_over_passphrase_open %.6f\n", ratio);
  return ratio <= 0.01;
}

}  // namespace

int main() {
  const bool pearson_ok = bench_pearson();
  const bool cache_ok = bench_cache_read();
  return signalyard::bench::exit_status(pearson_ok && cache_ok);
}
