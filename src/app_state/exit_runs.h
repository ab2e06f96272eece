// Stopping the live stage runs when the program exits.
#pragma once

#include "common/error.h"
#include "common/event_sink.h"
#include "storage/storage_paths.h"

namespace signalyard::app_state {

// Every queued, running or stopping run (newest first) is stopped (stage_runner::stop_run) with
// the stop text and the application_exit reason: its open expressions and its status in one
// transaction, then its totals recounted.
// The first failure ends the loop; the runs after it stay as they are.
common::Status stop_active_runs(const storage::StoragePaths& paths);

// stop_active_runs(), then on success the events "step1:runs-updated", "step2:runs-updated",
// "step3:runs-updated" and "task-concurrency-updated" (null payloads); on failure an Error log
// line "[app-exit] failed to stop active runs before exit: {message}" and no event. The caller
// exits with code 0 afterwards in either case.
void stop_active_runs_before_exit(const storage::StoragePaths& paths, common::EventSink& events);

}  // namespace signalyard::app_state
