// The check's refresh of the account's submitted, active alphas: pages through the platform's
// list of them, stores a fresh copy of each one the library does not hold as submitted and
// active, and makes sure each has a usable cached PnL series. Local rows of alphas the
// platform no longer lists stay as they are.
//
//   QualifiedCheckContext ctx = ...;
//   PnlFetchContext pnl = ...;   // the run's one context: its pacer spaces every PnL request
//   if (auto st = refresh_submitted_alphas(ctx, pnl); !st) return st;   // ends the run
//
// Progress goes to the status (`totalSubmittedCount` after every page, `processed…` and
// `cached…` per alpha, the phase per alpha). 100 alphas a page, 2 s between pages, 500 ms after
// each alpha read and stored; an alpha known locally whose series is cached costs no request.
#pragma once

#include <string>

#include "app_service/check/pnl_fetch.h"
#include "app_service/check/qualified_check_context.h"
#include "common/error.h"
#include "storage/database.h"

namespace signalyard::app_service::alphas {

// Every failure ends the refresh (and the run): the flag query, a page, an alpha read or
// store, a cached series that cannot be read, the PnL fetch, the cache write.
common::Status refresh_submitted_alphas(const QualifiedCheckContext& ctx,
                                        const PnlFetchContext& pnl);

// A cached series with at least one readable date is enough; a missing or empty one is
// fetched and stored. A cached date that does not read fails. The cache is read and written
// through `workspace`.
common::Status ensure_submitted_pnl_cached(const PnlFetchContext& pnl,
                                           storage::WorkspaceAccess workspace,
                                           const std::string& alpha_id);

}  // namespace signalyard::app_service::alphas
