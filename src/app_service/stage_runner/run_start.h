// Starting a new run and restarting (continuing) a stopped one: the flows behind the start and
// restart commands, after the workspace guard.
//
//   RunHost host{registry, services, state.storage};   // what loops run with
//   auto started = start_step2_run(host, {client, pinned_storage}, request);
//   auto resumed = restart_step_run(host, client, "step2", run_id);
//   if (!resumed) return error_text(resumed.error());   // the message is the page's text
//   return write_run_start_result(*resumed);
//
// Each either leaves a run queued with its loop started, or starts nothing: a run that was
// created or queued again and whose loop then cannot start is stopped again with the
// interrupted text, so that it never holds a slot of the concurrency limit without a loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app_service/pools/flow_requests.h"
#include "app_service/stage_runner/run_creator.h"
#include "app_service/stage_runner/runner_env.h"
#include "app_service/step1/expression_pool.h"
#include "common/error.h"
#include "storage/storage_paths.h"
#include "wqb/session/client.h"

namespace signalyard::app_service::stage_runner {

class RunRegistry;

// What a run's loop is started with. REQUIRES: `registry` and `services.events` outlive every
// loop started through it.
struct RunHost {
  RunRegistry& registry;
  RunnerServices services;
  // The live workspace slot the loops write through.
  storage::StoragePaths storage;
};

// What passed the workspace guard: the BRAIN client and the storage pinned to the workspace
// that was active then (the new run is created there).
struct GuardedWorkspace {
  wqb::session::BrainClientContext client;
  storage::StoragePaths storage;
};

// "step1:runs-updated", "step2:runs-updated" or "step3:runs-updated".
std::string runs_event_for_step(std::string_view step_name);

// Starts the run's loop through the registry. Error texts: kRunAlreadyLiveText while a loop of
// the run is live; the workspace's.
common::Status start_step_run_loop(const RunHost& host, std::string run_id,
                                   wqb::session::BrainClientContext context,
                                   std::string runs_event);

// The start of a run of each stage: the concurrency limit, the request's checks, the stage's
// pool (built or reused, with "{stage}:prepare-progress" events), the run created within the
// limit, its loop started and one "task-concurrency-updated". A refused start writes nothing
// and emits nothing. Stage 1 takes the data-field fetch's stop token and pause.
common::Result<RunStartResult> start_step1_run(const RunHost& host, GuardedWorkspace workspace,
                                               const Step1FlowRequest& request,
                                               const step1::Step1BuildOptions& options = {});
common::Result<RunStartResult> start_step2_run(const RunHost& host, GuardedWorkspace workspace,
                                               const Step2FlowRequest& request);
common::Result<RunStartResult> start_step3_run(const RunHost& host, GuardedWorkspace workspace,
                                               const Step3FlowRequest& request);

// The continue of a stopped run of `step_name` (a stage-1 restart finds the run by id alone):
// refused for a completed or active run and at the limit; an old loop of the run still ending
// is asked to stop and waited for (timing().restart_wait). Queues the run's open expressions
// again, starts its loop and emits one "task-concurrency-updated". A failure after the run was
// queued again stops it again; those steps may be run again and are retried as a whole on a
// busy database (a bounded wait), so that a run is never left queued without its loop.
common::Result<RunStartResult> restart_step_run(const RunHost& host,
                                                wqb::session::BrainClientContext context,
                                                std::string_view step_name,
                                                const std::string& run_id);

// Test seam, never set by product code: the steps of a start a test replaces. An empty member
// is the real step (resolve_max_concurrent_tasks, create_step_run, start_step_run_loop).
struct TEST_RunStartSteps {
  std::function<common::Result<std::uint64_t>(const wqb::session::BrainClientContext&)>
      max_concurrent_tasks;
  std::function<common::Result<RunStartResult>(const storage::StoragePaths&, NewStepRun,
                                               std::uint64_t)>
      create_step_run;
  std::function<common::Status(std::string run_id, wqb::session::BrainClientContext,
                               std::string runs_event)>
      start_run_loop;
};

}  // namespace signalyard::app_service::stage_runner
