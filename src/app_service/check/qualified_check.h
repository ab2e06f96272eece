// The front of the qualified-alpha check: its mode, the shared status record with its event,
// and the two workspace operations the check task calls (the Sharpe lookup and the batched
// result write).
//
//   auto mode = parse_qualified_alpha_check_mode(request.mode);  // error: the page's text
//   if (status.try_start(events, [&](auto& s) { ... s.is_running = true; })) spawn(task);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "app_service/tasks/evented_status.h"
#include "common/error.h"
#include "common/event_sink.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "storage/database.h"
#include "storage/storage_paths.h"

namespace signalyard::app_service::alphas {

enum class QualifiedAlphaCheckMode { kFast, kFull };

// Absent: fast; "fast" or "full" ignoring ASCII case; anything else (the empty text included)
// "invalid qualified alpha check mode: {text as received}".
tl::expected<QualifiedAlphaCheckMode, std::string> parse_qualified_alpha_check_mode(
    const std::optional<std::string>& mode);

// "快速检查" or "全部检查".
std::string qualified_check_mode_label(QualifiedAlphaCheckMode mode);

inline constexpr std::string_view kQualifiedCheckEvent = "alphas:qualified-check-updated";

struct QualifiedAlphaCheckStatus {
  bool is_running = false;
  std::string phase;
  std::optional<std::string> scope_label;
  std::uint64_t total_submitted_count = 0;
  std::uint64_t processed_submitted_count = 0;
  std::uint64_t cached_submitted_count = 0;
  std::uint64_t total_target_count = 0;
  std::uint64_t processed_target_count = 0;
  std::uint64_t success_target_count = 0;
  std::uint64_t failed_target_count = 0;
  std::uint64_t submittable_target_count = 0;
  std::uint64_t blocked_target_count = 0;
  std::optional<std::string> current_alpha_id;
  std::optional<std::string> last_error;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
};

inline auto json_record(common::json::Tag<QualifiedAlphaCheckStatus>) {
  using R = QualifiedAlphaCheckStatus;
  namespace json = common::json;
  return json::record<R>(
      "QualifiedAlphaCheckStatus", json::field("isRunning", &R::is_running),
      json::field("phase", &R::phase), json::field("scopeLabel", &R::scope_label),
      json::field("totalSubmittedCount", &R::total_submitted_count),
      json::field("processedSubmittedCount", &R::processed_submitted_count),
      json::field("cachedSubmittedCount", &R::cached_submitted_count),
      json::field("totalTargetCount", &R::total_target_count),
      json::field("processedTargetCount", &R::processed_target_count),
      json::field("successTargetCount", &R::success_target_count),
      json::field("failedTargetCount", &R::failed_target_count),
      json::field("submittableTargetCount", &R::submittable_target_count),
      json::field("blockedTargetCount", &R::blocked_target_count),
      json::field("currentAlphaId", &R::current_alpha_id), json::field("lastError", &R::last_error),
      json::field("startedAt", &R::started_at), json::field("finishedAt", &R::finished_at));
}

// The check's status record, sent as "alphas:qualified-check-updated".
class QualifiedAlphaCheckStatusHolder : public EventedStatus<QualifiedAlphaCheckStatus> {
 public:
  QualifiedAlphaCheckStatusHolder() : EventedStatus(kQualifiedCheckEvent) {}
};

// COALESCE(is_sharpe, sharpe) of the row; none for no row or NULL. Database errors unchanged.
common::Result<std::optional<double>> load_local_alpha_sharpe(storage::WorkspaceAccess workspace,
                                                              const std::string& alpha_id);

struct AlphaCheckResultRow {
  std::string alpha_id;
  std::optional<double> self_correlation;
  bool submission_override = false;
  std::optional<std::string> submission_override_reason;
};

// One transaction for the batch, one `last_synced_at` for all its rows; the first failure
// rolls the whole batch back. An empty batch opens nothing. Ids with no row change nothing.
common::Status write_check_results(storage::WorkspaceAccess workspace,
                                   const std::vector<AlphaCheckResultRow>& rows);

}  // namespace signalyard::app_service::alphas
