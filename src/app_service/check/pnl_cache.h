// The local cache of processed PnL series: one row of `alpha_pnl_series_cache` per alpha,
// whose `series_json` holds the rows as [["2024-01-02",2.0],["2024-01-03",-0.5]].
//
//   auto cached = read_cached_pnl_series(context.storage, id);  // none: no row
//   if (cached && !*cached) {
//     auto series = fetch_alpha_pnl_series(context, id);
//     write_cached_pnl_series(context.storage, id, pnl_series_to_rows(*series));
//   }
//
// Each call works on a connection of its own to the workspace of the paths given (pass the
// run's pinned paths), or on one a caller lends (see storage::WorkspaceAccess). Foreign keys
// are on: a row needs its `alphas` row.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_service/check/pnl_series.h"
#include "common/error.h"
#include "common/time.h"
#include "storage/database.h"
#include "storage/storage_paths.h"

namespace signalyard::app_service::alphas {

// Compact JSON of the rows in their order: each row [date, value], the value in its shortest
// form that reads back the same ("2.0", "-0.5", "1e16"); no rows give "[]". REQUIRES: every
// value finite (write_cached_pnl_series checks).
std::string series_json(const std::vector<PnlSeriesRow>& rows);

// One stored (date, value) pair; an error ends the visit with it.
using PnlSeriesRowVisitor = std::function<common::Status(std::string_view date, double value)>;

// read_cached_pnl_series without building rows: false when the alpha has no row; else true
// after `visit` had every stored pair in stored order. The stored text is read as an array of
// two-element arrays [string, number] (integers read as floats), white space allowed between
// tokens; the written form without a JSON tree. The whole text is read before the first visit,
// so a text of another shape fails with the JSON reader's message and visits nothing. A failed
// visit is returned as it is. (The check reads thousands of series this way.)
common::Result<bool> visit_cached_pnl_series(storage::WorkspaceAccess workspace,
                                             const std::string& alpha_id,
                                             const PnlSeriesRowVisitor& visit);

// None when the alpha has no row; else its stored rows in stored order, dates unparsed. A
// stored text of another shape fails; the row is left as it is.
common::Result<std::optional<std::vector<PnlSeriesRow>>> read_cached_pnl_series(
    storage::WorkspaceAccess workspace, const std::string& alpha_id);

// Inserts or replaces the alpha's row in one statement, `processed_at` the clock's UTC time
// in RFC 3339. A value that is not finite is refused before anything is opened: "cannot
// cache a non-finite pnl value for {id} on {date}". A failed write leaves the old row.
common::Status write_cached_pnl_series(storage::WorkspaceAccess workspace,
                                       const std::string& alpha_id,
                                       const std::vector<PnlSeriesRow>& rows,
                                       const common::Clock& clock = common::system_clock());

}  // namespace signalyard::app_service::alphas
