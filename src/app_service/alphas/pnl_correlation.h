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

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "app_service/alphas/pnl_fetch.h"
#include "app_service/alphas/pnl_series.h"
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

// Pearson's r of x and y over the dates both hold, taken in date order: means from sums in
// date order, then sums of products of deviations (each step one fused multiply-add), and
// sxy / (sqrt(sxx) * sqrt(syy)), neither rounded nor clamped. None with fewer than two common
// dates, a zero denominator, or a result that is not finite (values so large that a sum
// overflows).
std::optional<double> pearson_correlation(const AlphaPnlSeries& x, const AlphaPnlSeries& y);

}  // namespace signalyard::app_service::alphas
