// The bound on active runs: how many are active, the per-user limit, and the status the page
// shows.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/sqlite.h"
#include "storage/storage_paths.h"
#include "wqb/session/client.h"

namespace signalyard::app_service::stage_runner {

inline constexpr std::uint64_t kDefaultMaxConcurrentRuns = 3;
inline constexpr std::uint64_t kConsultantMaxConcurrentRuns = 8;

// Runs in queued, running or stopping, on a connection of its own.
common::Result<std::uint64_t> count_active_step_runs(const storage::StoragePaths& paths);
// The same count on an open connection (inside a caller's transaction).
common::Result<std::uint64_t> count_active_step_runs_on(storage::Connection& db);

// 8 when some permission is "consultant" in any ASCII letter case, else 3.
std::uint64_t max_concurrent_for_permissions(const std::vector<std::string>& permissions);

// The limit of the session's user; the session's error text when there is no usable session.
common::Result<std::uint64_t> resolve_max_concurrent_tasks(
    const wqb::session::BrainClientContext& context);

// {"activeCount", "maxConcurrent", "availableCount"}; available is never negative.
nlohmann::ordered_json write_task_concurrency_status(std::uint64_t active,
                                                     std::uint64_t max_concurrent);

}  // namespace signalyard::app_service::stage_runner
