// Stopping, deleting and resuming a run's records (the page's stop, delete and continue), and
// the stop that the runner itself applies when it must give a run up.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/busy_retry.h"
#include "storage/database.h"
#include "storage/storage_paths.h"

namespace signalyard::app_service::stage_runner {

class RunRegistry;

inline constexpr const char* kInterruptedRunStage = "任务因异常中断，可点击继续运行重试";
inline constexpr const char* kResumedRunStage = "任务已继续运行，准备接着跑未完成的表达式";

// One try of each unit: a busy database fails the stop with kBusy (a caller may run it again).
inline const storage::BusyRetry kTryOnce{.give_up_after = std::chrono::milliseconds(0)};

// The one way a run is given up (stopped, or paused for the face check): in one immediate
// transaction its status becomes `status` with `stage`, `reason` (a stop_reason word) and a
// finish time, and its open expressions become stopped; then its totals are recounted. The
// status goes before the recount so that a live loop, whose writes all expect "running",
// cannot write its view over the recount; the expressions go with the status so that no reader
// sees a given-up run with open expressions, nor stopped expressions under a running run.
//   `only_from`: none, whatever the run's status; else only while it is one of them (the
//                run loop's compare-and-set: a run the page stopped meanwhile is left alone).
//   `retry`:     applied to each of the two units (the transaction, the recount); the default
//                tries each once.
// True when the status was written (a run that left `only_from` meanwhile: false, nothing
// written). The first failure ends it.
common::Result<bool> stop_run(storage::WorkspaceAccess workspace, std::string_view run_id,
                              std::string_view status, std::string_view stage,
                              std::string_view reason,
                              std::initializer_list<std::string_view> only_from = {},
                              const storage::BusyRetry& retry = kTryOnce);

// stop_run to stopped, whatever the run's status (the page's stop, a failed start).
common::Status stop_step_run_records(const storage::StoragePaths& paths, std::string_view run_id,
                                     std::string_view stage, std::string_view reason);

// The recovery of runs an earlier process left active: stop_run for several runs at once. In
// one immediate transaction every active run whose loop is not live in `registry` is read and
// stopped, with `stage`, the application_restart reason and one finish time for all, together
// with its open expressions; after the commit each is recounted, in the order read. Either all
// of them are stopped or none is. `retry` applies to the transaction and to each recount.
// The ids of the runs it stopped, in the order read; a recount's failure is returned with
// every run stopped.
common::Result<std::vector<std::string>> stop_runs_without_loop(storage::WorkspaceAccess workspace,
                                                                const RunRegistry& registry,
                                                                std::string_view stage,
                                                                const storage::BusyRetry& retry);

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
