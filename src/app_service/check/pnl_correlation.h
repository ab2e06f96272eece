// The local self-correlation of the qualified-alpha check: loading an alpha's series once per
// run (run memory, else the cache table, else BRAIN, storing what was fetched), and the
// Pearson correlation of two series over their common dates.
//
//   PnlSeriesMap series;      // live for one check run, lent to each target in turn
//   PnlFailureMap failures;
//   auto target = load_alpha_pnl_series(context, context.storage, "A1", series, failures);
//   auto peer = load_alpha_pnl_series(context, lent_db, "B7", series, failures);
//   std::optional<double> r = pearson_correlation(target->get(), peer->get());
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "app_service/check/pnl_fetch.h"
#include "app_service/check/pnl_series.h"
#include "common/error.h"
#include "storage/database.h"

namespace signalyard::app_service::alphas {

// Alpha id -> its loaded series; written only by load_alpha_pnl_series. References to the
// series stay valid while the map lives (a node container).
using PnlSeriesMap = std::unordered_map<std::string, AlphaPnlSeries>;
// Alpha id -> the message of a load not to be tried again in this run.
using PnlFailureMap = std::unordered_map<std::string, std::string>;

// The alpha's series as held in `series`, or an error:
// - the remembered message of an earlier failure of this run;
// - "failed to deserialize cached pnl series for {id}: {parser message}" (remembered);
// - a failed cache read or cache write, unchanged (not remembered);
// - a failed fetch: unchanged after an empty cached list; when the alpha had no cached row,
//   reduced to its outermost message and remembered.
// A stopped fetch or a session of another user is never remembered. Never returns an empty
// series from the cache; a fetched series is written to the cache before it is returned.
// The cache is read and written through `workspace` (the context's paths, or a connection
// the caller lends for a run of loads); a series already in memory touches no database.
common::Result<std::reference_wrapper<const AlphaPnlSeries>> load_alpha_pnl_series(
    const PnlFetchContext& context, storage::WorkspaceAccess workspace, const std::string& alpha_id,
    PnlSeriesMap& series, PnlFailureMap& failures);

// What load_alpha_pnl_series would take from the cache table for the alpha at this moment, read
// ahead of its load (the check reads the next target's series while the correlations of the
// current one run): the series when the row holds a non-empty, readable list; none for
// anything else, which the load itself then meets and handles. Never fetches, never fails.
std::optional<AlphaPnlSeries> read_cached_pnl_series_ahead(storage::WorkspaceAccess workspace,
                                                           const std::string& alpha_id);

// Pearson's r of x and y over the dates both hold, taken in date order: means from sums in
// date order, then sums of products of deviations (each step one fused multiply-add), and
// sxy / (sqrt(sxx) * sqrt(syy)), neither rounded nor clamped. None with fewer than two common
// dates, a zero denominator, or a result that is not finite (values so large that a sum
// overflows).
std::optional<double> pearson_correlation(const AlphaPnlSeries& x, const AlphaPnlSeries& y);

// What correlating one series with many needs of it, worked out once: its calendar (two
// series with one calendar hold exactly the same dates) and, over its whole length, the mean
// and the sum of squared deviations, taken as pearson_correlation takes them for a pair of
// series on one calendar.
struct PnlSeriesSummary {
  const AlphaPnlSeries* series = nullptr;
  std::uint32_t calendar = 0;
  double mean = 0;
  double sxx = 0;
};

// The summaries of the series of one check run, and the correlation of one series with many.
// Every result equals pearson_correlation's to the bit: a pair on one calendar (the usual case,
// a region's alphas over the same trading days) takes both means and squared sums from the
// summaries and has only its cross sum left, which runs side by side with those of other peers;
// any other pair goes through pearson_correlation itself.
//
//   PnlCorrelator correlator;                                  // one per run
//   const PnlSeriesSummary& x = correlator.summary(target);
//   std::vector<const PnlSeriesSummary*> ys = ...;             // correlator.summary(peer)
//   std::vector<std::optional<double>> r(ys.size());
//   PnlCorrelator::correlate(x, ys, r);                       // r[i] for peer i
class PnlCorrelator {
 public:
  // The summary of `series`, made on its first sight and kept (a reference that stays valid).
  // REQUIRES: the series outlives the correlator unchanged; no correlate() runs meanwhile.
  const PnlSeriesSummary& summary(const AlphaPnlSeries& series);

  // out[i] = pearson_correlation(*x.series, *ys[i]->series). It only reads the summaries, so
  // threads may share out the peers of one target. REQUIRES: out.size() == ys.size().
  static void correlate(const PnlSeriesSummary& x, std::span<const PnlSeriesSummary* const> ys,
                        std::span<std::optional<double>> out);

 private:
  std::unordered_map<const AlphaPnlSeries*, PnlSeriesSummary> summaries_;
  // A hash of the dates -> the series that first showed each calendar with that hash.
  std::unordered_multimap<std::uint64_t, const PnlSeriesSummary*> calendars_;
  std::uint32_t calendar_count_ = 0;
};

}  // namespace signalyard::app_service::alphas
