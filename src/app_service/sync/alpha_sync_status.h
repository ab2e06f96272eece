// The status of the online alpha sync: one record per application, kept in memory, changed
// only under its lock, and sent to the page as "alphas:sync-updated" with every change.
//
//   auto state = std::make_shared<AlphaSyncState>();       // one per application (AppState)
//   state->update(events, [](AlphaSyncStatus& s) { s.scanned_count += 1; });
//   AlphaSyncStatus now = state->snapshot();
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app_service/tasks/evented_status.h"
#include "common/event_sink.h"
#include "common/json/record.h"

namespace signalyard::app_service::alphas {

namespace json = common::json;

inline constexpr const char* kAlphaSyncUpdatedEvent = "alphas:sync-updated";
inline constexpr const char* kAlphasChangedEvent = "alphas:changed";

struct AlphaSyncStatus {
  bool is_running = false;
  bool has_attempted = false;  // a run has ended since the program started
  bool succeeded = false;
  std::string phase;
  std::optional<std::string> scope_label;
  std::uint64_t total_count = 0;
  std::uint64_t scanned_count = 0;
  std::uint64_t synced_count = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t failed_count = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;

  friend bool operator==(const AlphaSyncStatus&, const AlphaSyncStatus&) = default;
};

inline auto json_record(json::Tag<AlphaSyncStatus>) {
  using R = AlphaSyncStatus;
  return json::record<R>(
      "AlphaSyncStatus", json::field("isRunning", &R::is_running),
      json::field("hasAttempted", &R::has_attempted), json::field("succeeded", &R::succeeded),
      json::field("phase", &R::phase), json::field("scopeLabel", &R::scope_label),
      json::field("totalCount", &R::total_count), json::field("scannedCount", &R::scanned_count),
      json::field("syncedCount", &R::synced_count), json::field("skippedCount", &R::skipped_count),
      json::field("failedCount", &R::failed_count), json::field("lastError", &R::last_error),
      json::field("startedAt", &R::started_at), json::field("finishedAt", &R::finished_at));
}

// The sync's status record, sent as "alphas:sync-updated".
class AlphaSyncState : public EventedStatus<AlphaSyncStatus> {
 public:
  AlphaSyncState() : EventedStatus(kAlphaSyncUpdatedEvent) {}
};

// The label of a request's scope: "全部数据" unless both bounds are given; "今天数据" for equal
// texts; for two calendar dates ("%Y-%m-%d", nothing else) d days apart "近 3 天数据",
// "近 7 天数据", "近 30 天数据" or "近 {d + 1} 天数据" (d >= 1); otherwise "{lower} 至 {upper}".
std::string compute_sync_scope_label(const std::optional<std::string>& date_created_gte,
                                     const std::optional<std::string>& date_created_lte);

}  // namespace signalyard::app_service::alphas
