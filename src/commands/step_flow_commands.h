// The stage flow commands: the preparation of a run (brain_prepare_step{1,2,3}_run), which
// builds or reuses the stage's expression pool and previews the run, and the start of a run
// (brain_start_step{1,2,3}_run), which does the same and hands a new run to the stage runner.
// Each passes the workspace guard first and pins the workspace it passed, then checks the
// request; its error is the failing step's text, unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app_service/pools/flow_requests.h"
#include "app_service/stage_runner/run_creator.h"
#include "app_service/step1/expression_pool.h"
#include "app_state/app_state.h"
#include "commands/command.h"
#include "storage/storage_paths.h"
#include "wqb/session/client.h"

namespace signalyard::commands {

// ---- the stage runner as a start uses it ----

// Test seam over the stage runner; default_stage_runner() is the real one. Errors carry the
// text for the page.
struct StageRunner {
  // The concurrency limit of the signed-in account (8 or 3).
  std::function<common::Result<std::uint64_t>(const wqb::session::BrainClientContext&)>
      max_concurrent_tasks;
  // Creates the run within the limit in the pinned workspace (nothing written on a refusal).
  std::function<common::Result<app_service::stage_runner::RunStartResult>(
      const storage::StoragePaths&, app_service::stage_runner::NewStepRun, std::uint64_t)>
      create_step_run;
  // Starts the run's background loop; the start does not wait for it.
  std::function<common::Status(app_state::AppState&, shell::AppHandle&, std::string run_id,
                               wqb::session::BrainClientContext, std::string runs_event)>
      start_run_loop;
};

StageRunner default_stage_runner();

// ---- command bodies over explicit state ----

// Stage-1 bodies take the data-field fetch's stop token and pause (tests shorten the pause).
Output run_brain_prepare_step1_run(const app_state::AppState& state, common::EventSink& events,
                                   const app_service::Step1FlowRequest& request,
                                   const app_service::step1::Step1BuildOptions& options = {});
Output run_brain_prepare_step2_run(const app_state::AppState& state, common::EventSink& events,
                                   const app_service::Step2FlowRequest& request);
Output run_brain_prepare_step3_run(const app_state::AppState& state, common::EventSink& events,
                                   const app_service::Step3FlowRequest& request);

// After the run loop started: one "task-concurrency-updated" and the start result. A refused
// start starts nothing and emits nothing; a run whose loop cannot start is stopped again.
Output run_brain_start_step1_run(app_state::AppState& state, shell::AppHandle& app,
                                 const app_service::Step1FlowRequest& request,
                                 const StageRunner& runner,
                                 const app_service::step1::Step1BuildOptions& options = {});
Output run_brain_start_step2_run(app_state::AppState& state, shell::AppHandle& app,
                                 const app_service::Step2FlowRequest& request,
                                 const StageRunner& runner);
Output run_brain_start_step3_run(app_state::AppState& state, shell::AppHandle& app,
                                 const app_service::Step3FlowRequest& request,
                                 const StageRunner& runner);

// ---- dispatcher entries (task commands; the argument `request` is read before any work) ----

Output brain_prepare_step1_run(CommandCall& call);
Output brain_prepare_step2_run(CommandCall& call);
Output brain_prepare_step3_run(CommandCall& call);

// Over the given runner (tests pass a stub).
Output brain_start_step1_run(CommandCall& call, const StageRunner& runner);
Output brain_start_step2_run(CommandCall& call, const StageRunner& runner);
Output brain_start_step3_run(CommandCall& call, const StageRunner& runner);

// This file's entries: the three prepare commands and the three starts over the real runner.
std::vector<Command> step_flow_commands();
// The three starts bound to `runner`.
std::vector<Command> step_flow_start_commands(StageRunner runner);

}  // namespace signalyard::commands
