// Stopping, deleting and resuming a run's records (the page's stop, delete and continue), and
// the stop that the runner itself applies when it must give a run up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/database.h"
#include "storage/storage_paths.h"

namespace signalyard::app_service::stage_runner {

class RunRegistry;

inline constexpr const char* kInterruptedRunStage = "任务因异常中断，可点击继续运行重试";
inline constexpr const char* kResumedRunStage = "任务已继续运行，准备接着跑未完成的表达式";

// The run's open expressions become stopped, then the run becomes stopped with `stage`,
// `reason` (a stop_reason word) and a new finish time (whatever its status), then its totals are
// recounted. The status goes before the recount so that a live loop, whose writes all expect
// "running", cannot write its view over the recount. The first failure ends it.
common::Status stop_step_run_records(const storage::StoragePaths& paths, std::string_view run_id,
                                     std::string_view stage, std::string_view reason);

// Every active run whose loop is not live in `registry` becomes stopped with `stage`, the
// application_restart reason and a new finish time, and its open expressions stopped, in one
// immediate transaction; the ids of the runs it stopped, in the order read. Their totals are left
// to the caller's recount.
common::Result<std::vector<std::string>> stop_runs_without_loop(storage::WorkspaceAccess workspace,
                                                                const RunRegistry& registry,
                                                                std::string_view stage);

// The run and its expressions, in one immediate transaction; an unknown id is no error.
common::Status delete_step_run_records(const storage::StoragePaths& paths, std::string_view run_id);

enum class ResumeOutcome {
  kResumed,          // expressions back to pending, run queued, totals recounted
  kNothingToResume,  // no stopped, submit_retry or submit_failed expression
  kActive,           // the run is queued, running or stopping
  kCompleted,        // the run is completed
  kLimitReached,     // `max_concurrent` runs are active already
  kMissing,          // no such run
};

// In one immediate transaction: the run's status is tested again, the active runs counted
// against `max_concurrent`, the stopped, submit_retry and submit_failed expressions put back
// to pending and the run queued with the continue text and no finish time. Anything but
// kResumed changes nothing. After the commit the totals are recounted; a failure there is
// returned with the run left queued (the caller stops it).
common::Result<ResumeOutcome> resume_step_run_records(const storage::StoragePaths& paths,
                                                      std::string_view run_id,
                                                      std::uint64_t max_concurrent);

}  // namespace signalyard::app_service::stage_runner
