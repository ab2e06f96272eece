#include "app_state/exit_runs.h"

#include "app_service/stage_runner/run_control.h"
#include "app_service/stage_runner/run_store.h"
#include "common/log.h"

namespace signalyard::app_state {
namespace stage_runner = app_service::stage_runner;

common::Status stop_active_runs(const storage::StoragePaths& paths) {
  auto runs = stage_runner::list_all_step_runs(paths);
  if (!runs) return tl::unexpected(runs.error());
  for (const auto& run : *runs) {
    if (!stage_runner::is_active_run_status(run.status)) continue;
    // Loops may still be live and writing: stop_run writes the status before it recounts, so
    // that none of them can write its view of the totals over the recount.
    if (auto st = stage_runner::stop_run(paths, run.id, stage_runner::run_status::kStopped,
                                         stage_runner::kStoppedRunStage,
                                         stage_runner::stop_reason::kApplicationExit);
        !st) {
      return tl::unexpected(st.error());
    }
  }
  return {};
}

void stop_active_runs_before_exit(const storage::StoragePaths& paths, common::EventSink& events) {
  if (auto st = stop_active_runs(paths); !st) {
    static const auto log = common::logger(common::log_targets::kRoot);
    log->error("[app-exit] failed to stop active runs before exit: {}", st.error().message());
    return;
  }
  for (const char* name : {"step1:runs-updated", "step2:runs-updated", "step3:runs-updated",
                           "task-concurrency-updated"}) {
    events.emit(name, nullptr);
  }
}

}  // namespace signalyard::app_state
