// The online alpha sync: copies the signed-in user's alphas from the platform into the local
// library, as one background task reporting through AlphaSyncState.
//
//   AlphaSyncContext context{...};                        // see the fields below
//   if (begin_alpha_sync(*context.status, *context.events, request, clock))
//     runtime.spawn("alpha sync", [context, request](std::stop_token stop) mutable {
//       context.stop = stop;
//       run_alpha_sync(context, request);
//     });
//
// With a creation-date bound the platform list is read newest first with the bounds as
// filters; without bounds the whole history is split into creation-date windows of about
// 7000 to 9000 alphas, each read oldest first. Listed alphas that are new, or stored without
// core metrics, are fetched in full and written a page at a time (one transaction); stored
// alphas with core metrics are skipped.
//
// Beyond what a plain reading of the platform list gives:
// - The platform serves no page past offset + limit = 10,000. A listing that holds more goes
//   on at offset 0 with its moving bound (the lower one oldest first, the upper one newest
//   first) set one second past the last alpha it listed; the alphas of that second are read
//   again and skipped. A bound that cannot move counts one failure.
// - Filters are strict ("dateCreated>" and "dateCreated<"), so each window is counted and
//   read from one second before its start; alphas on a window bound are not lost.
// - The run is pinned to the workspace active when it started: it writes only there, and
//   ends with the workspace-mismatch text once the active workspace or the session's user
//   changes (checked before each list request and each batch).
// - The run succeeds only when nothing failed; `lastError` keeps the last item error.
// - A stop request (program exit) aborts the request in flight and ends the run at once; the
//   page being collected is dropped, committed pages stay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app_service/sync/alpha_sync_status.h"
#include "common/error.h"
#include "common/event_sink.h"
#include "common/json/record.h"
#include "common/time.h"
#include "notifications/notification_sink.h"
#include "storage/storage_paths.h"
#include "wqb/session/client.h"

namespace signalyard::app_service::alphas {

// The argument of a sync start: two optional bound texts, passed to the platform unchanged.
struct AlphaSyncRequest {
  std::optional<std::string> date_created_gte;
  std::optional<std::string> date_created_lte;

  friend bool operator==(const AlphaSyncRequest&, const AlphaSyncRequest&) = default;
};

inline auto json_record(json::Tag<AlphaSyncRequest>) {
  using R = AlphaSyncRequest;
  return json::record<R>("AlphaSyncRequest", json::field("dateCreatedGte", &R::date_created_gte),
                         json::field("dateCreatedLte", &R::date_created_lte));
}

// The pauses of the sync (the page reads the first two through get_runtime_timing_config).
struct AlphaSyncPacing {
  std::chrono::milliseconds detail_pause{500};  // after each full fetch of one alpha
  std::chrono::milliseconds page_pause{2000};   // between two list pages
  std::chrono::milliseconds retry_pause{2000};  // between two tries of one list request
};

// The platform's paging: the page size and the largest offset + limit it serves.
inline constexpr std::uint64_t kAlphaSyncPageSize = 100;
inline constexpr std::uint64_t kAlphaListOffsetCap = 10000;

// The listing sizes a run works to: the platform's offset cap and the alpha counts a history
// window aims for (see choose_sync_windows). Tests shrink them to reach the same splits and
// continuations with a few hundred alphas.
struct AlphaSyncListing {
  std::uint64_t offset_cap = kAlphaListOffsetCap;
  std::uint64_t min_window_count = 7000;
  std::uint64_t max_window_count = 9000;
};

inline constexpr const char* kAlphaSyncStoppedText = "线上 Alpha 同步已中断：程序正在退出";
// The workspace guard's text for a workspace of another account; the sync ends with it once
// the workspace it writes into is no longer the active one of the signed-in user.
inline constexpr const char* kSyncWorkspaceMismatchText =
    "当前 Brain 工作区和登录账号不一致，请重新验证 Brain 账号";

// Everything one run needs; copied into the task.
struct AlphaSyncContext {
  std::shared_ptr<AlphaSyncState> status;
  common::EventSink* events = nullptr;                             // outlives the task
  std::shared_ptr<notifications::NotificationSink> notifications;  // may be null
  storage::StoragePaths paths;
  storage::ActiveWorkspace workspace;  // the workspace the run writes into
  wqb::session::BrainClientContext client;
  AlphaSyncPacing pacing;
  AlphaSyncListing listing;
  const common::Clock* clock = &common::system_clock();
  std::stop_token stop;
};

// The start change when no sync runs (phase "正在准备同步线上 Alpha", the request's scope label,
// `startedAt` now, counters, error and end cleared, running). False, with nothing changed or
// emitted, when a sync runs.
bool begin_alpha_sync(AlphaSyncState& status, common::EventSink& events,
                      const AlphaSyncRequest& request, const common::Clock& clock);

// The task: runs the sync and always ends with finish_alpha_sync.
void run_alpha_sync(const AlphaSyncContext& context, const AlphaSyncRequest& request);

// The final status change (not running, attempted, succeeded when no error and no failed
// item, end time, phase, the error as `lastError` when given), "alphas:sync-updated" and
// "alphas:changed", and after a success the notification.
void finish_alpha_sync(const AlphaSyncContext& context, const std::optional<std::string>& error);

// ---- parts exposed for tests ----

using SyncTime = std::chrono::system_clock::time_point;

struct SyncWindow {
  SyncTime start;
  SyncTime end;
  std::uint64_t count = 0;  // as reported when the window was chosen

  friend bool operator==(const SyncWindow&, const SyncWindow&) = default;
};

// A window's filters start this much before the window.
inline constexpr std::chrono::seconds kSyncBoundOverlap{1};

// "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits when not zero, "+00:00".
std::string format_window_bound(SyncTime t);

// Splits [cursor, range_end) into consecutive windows: candidates grow by 3 days while they
// count fewer than 7000; a count of 7000 to 9000 is taken; above 9000 the last smaller
// candidate is taken, or without one a 1-day window whatever its count (the counts are
// `listing`'s). `count(lo, hi)` is asked with lo one second before the window start.
// `probe(cursor, candidate_end, sum)` is called before each candidate count.
using WindowCountFn = std::function<common::Result<std::uint64_t>(SyncTime lo, SyncTime hi)>;
using WindowProbeFn =
    std::function<void(SyncTime cursor, SyncTime candidate_end, std::uint64_t accepted_sum)>;
common::Result<std::vector<SyncWindow>> choose_sync_windows(SyncTime cursor, SyncTime range_end,
                                                            const WindowCountFn& count,
                                                            const WindowProbeFn& probe,
                                                            const AlphaSyncListing& listing = {});

}  // namespace signalyard::app_service::alphas
