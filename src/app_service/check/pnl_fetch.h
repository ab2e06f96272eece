// Fetching one alpha's daily PnL series from BRAIN (GET /alphas/{id}/recordsets/pnl), paced
// and retried, for the qualified-alpha check.
//
//   auto pinned = pin_active_workspace(state.storage);            // once, at the run's start
//   auto context = make_pnl_fetch_context(*pinned, client, stop, clock, sleeper);
//   auto series = fetch_alpha_pnl_series(context, "A1");         // every fetch of the run
//   if (!series) show(series.error().message());
//
// One context serves a whole check run: every PnL request of the run goes through its one
// pacer, which keeps at least a second between the end of one request and the start of the
// next and, after a 429, holds every PnL request of the run until the platform's Retry-After
// has passed. Every wait goes through the context's sleeper and clock and ends on its stop
// token, which also aborts a request in flight.
//
// One fetch makes attempts until one ends it:
// - a 429: the pacer is held (Retry-After, 5 s without one, at most 300 s) and the attempt
//   repeats; ten 429s in a row end the fetch with the HttpStatus error;
// - a failed call (session, send, re-login), another status outside 2xx, a body that is not
//   JSON or not a PnL recordset: 2 s, at most 3 such attempts;
// - a blank body ("alpha pnl response body is empty") or fewer than two usable records
//   ("alpha pnl series is empty after processing"): 3 s, at most 10 of each;
// - a record date that is not a date: at once, no retry;
// - a stop request: at once, kind kAborted;
// - an answer received while the session belongs to another user than the pinned workspace:
//   at once, kWorkspaceMismatchText (such an answer is never returned, so never stored).
// The counters are independent; a 401 (or a credential 403) is answered by one re-login and
// one resend inside the attempt (the calling pattern), and only the resent answer counts.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app_service/check/pnl_series.h"
#include "app_service/tasks/workspace_pin.h"
#include "common/error.h"
#include "common/time.h"
#include "storage/storage_paths.h"
#include "wqb/client/discovery.h"
#include "wqb/session/client.h"

namespace signalyard::app_service::alphas {

using std::chrono::milliseconds;

// The fetch's waits and limits; the defaults are the platform's.
struct PnlFetchTiming {
  milliseconds request_spacing{1'000};          // end of one PnL request to the start of the next
  milliseconds failure_wait{2'000};             // after a failed call, status, or unreadable body
  milliseconds empty_wait{3'000};               // after a blank body or an empty series
  milliseconds rate_limit_default_wait{5'000};  // a 429 without a usable Retry-After
  milliseconds rate_limit_max_wait{300'000};
  int failure_attempts = 3;
  int empty_body_attempts = 10;
  int empty_series_attempts = 10;
  int rate_limit_attempts = 10;  // 429s in a row
};

// Shown when an answer came under another user's session than the run's pinned workspace.
inline constexpr const char* kPnlWorkspaceMismatchText =
    "当前 Brain 工作区和登录账号不一致，请重新验证 Brain 账号";
inline constexpr const char* kPnlFetchStoppedText = "alpha pnl fetch stopped";
inline constexpr const char* kPnlEmptySeriesText = "alpha pnl series is empty after processing";

// The spacing of one run's PnL requests. The lock is held only to read or store the
// instants, never across a request or a wait.
class PnlRequestPacer {
 public:
  explicit PnlRequestPacer(const common::Clock& clock) : clock_(&clock) {}

  // Waits until a request may start: at least `spacing` after the end of the last one and
  // not before a hold has passed. False when stopped meanwhile.
  bool wait_turn(std::stop_token stop, const wqb::client::Sleeper& sleep,
                 milliseconds spacing) const;
  // A request ended now.
  void finished();
  // No request starts before now + `wait` (a longer hold already set stays).
  void hold_for(milliseconds wait);

 private:
  const common::Clock* clock_;
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_end_;    // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> held_until_;  // guarded by mutex_
};

// What the PnL series operations of one check run work with. Built once at the run's start;
// copies share the pacer.
struct PnlFetchContext {
  // The pinned workspace: the cache operations open only its file.
  storage::StoragePaths storage;
  // The pinned workspace's BRAIN user; answers under another user's session are refused.
  std::string brain_user_id;
  // API base URL, default headers and the shared session holder (also for fetch_alpha).
  wqb::session::BrainClientContext client;
  const common::Clock* clock = &common::system_clock();  // outlives the context
  wqb::client::Sleeper sleep;                            // never empty once built
  std::stop_token stop;
  PnlFetchTiming timing;
  std::shared_ptr<PnlRequestPacer> pacer;
};

// A context over the pinned workspace with a fresh pacer. An empty `sleep` means
// common::sleep_for (real time).
PnlFetchContext make_pnl_fetch_context(const PinnedWorkspace& pinned,
                                       wqb::session::BrainClientContext client,
                                       std::stop_token stop,
                                       const common::Clock& clock = common::system_clock(),
                                       wqb::client::Sleeper sleep = {}, PnlFetchTiming timing = {});

// Fails with kPnlWorkspaceMismatchText when the held session belongs to another user than
// the pinned workspace (no session held: success).
common::Status check_pnl_session_user(const PnlFetchContext& context);

// "GET /alphas/{id}/recordsets/pnl", the id as given.
std::string pnl_fetch_label(std::string_view alpha_id);

// The alpha's series of daily changes over the last four years of its record (never empty),
// or the error whose outermost message is the text to show (see the top of this file).
common::Result<AlphaPnlSeries> fetch_alpha_pnl_series(const PnlFetchContext& context,
                                                      std::string_view alpha_id);

// The daily changes of cumulative records: the records with both a date and a value, dates
// read with parse_pnl_date (the first bad one is the error), sorted by date (stable), then
// for each record after the first whose date is after the cutoff (the last date four years
// back; the month's last day when that day does not exist) its value minus the previous
// record's, a later record of one date replacing an earlier one. Fewer than two usable
// records give an empty series.
common::Result<AlphaPnlSeries> daily_pnl_series_from_records(
    const std::vector<PnlRecordRow>& records);

}  // namespace signalyard::app_service::alphas
