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

#include "app_service/flow_requests.h"
#include "app_service/stage_runner/run_records.h"
#include "app_service/step1/expression_pool.h"
#include "app_state/app_state.h"
#include "commands/command.h"
#include "storage/storage_paths.h"
#include "wqb/session/client.h"

namespace signalyard::commands {

// ---- the stage runner's side of a start ----

// What a start hands to run creation.
struct NewStepRun {
  std::string id_prefix;  // "step1-run"
  std::string step_name;  // "step1"
  std::string strategy_id;
  std::string dataset_id;  // normalized
  std::string region;
  std::string universe;
  std::string instrument_type;
  std::string neutralization;
  std::string scope_hash;              // the pool's scope key
  std::string consumption_scope_hash;  // 16 hex digits
  std::string status = "queued";
  std::string current_stage = "dispatching";
  std::uint64_t n_jobs = 1;
  std::uint64_t max_run = 0;  // at most the signed 64-bit maximum
  std::uint64_t total_generated = 0;
  std::int32_t delay = 0;
  bool reused = false;
  storage::StoragePaths storage;  // the pinned workspace
  std::uint64_t limit = 0;
};

// What run creation answers.
struct CreatedStepRun {
  std::string mode;  // "resumed" or "fresh"
  app_service::stage_runner::StepRun task;
  bool reused_expression_pool = false;
};

// The run loop's start arguments.
struct RunLoopStart {
  std::string run_id;
  storage::StoragePaths storage;
  wqb::session::BrainClientContext client;
  std::string runs_updated_event;  // "step1:runs-updated"
};

// The stage runner as a start uses it. Errors are texts for the page.
struct StageRunner {
  // The concurrency limit of the signed-in account (8 or 3).
  std::function<common::Result<std::uint64_t>(const app_state::AppState&)> max_concurrent_tasks;
  // Creates the run within the limit (nothing written on a refusal).
  std::function<common::Result<CreatedStepRun>(const NewStepRun&)> create_step_run;
  // Starts the run's background loop; the start does not wait for it.
  std::function<void(shell::AppHandle&, RunLoopStart)> start_run_loop;
};

// {"mode", "reusedExpressionPool", "task"}.
Value write_run_start_result(const CreatedStepRun& created);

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
// start starts nothing and emits nothing.
Output run_brain_start_step1_run(const app_state::AppState& state, shell::AppHandle& app,
                                 const app_service::Step1FlowRequest& request,
                                 const StageRunner& runner,
                                 const app_service::step1::Step1BuildOptions& options = {});
Output run_brain_start_step2_run(const app_state::AppState& state, shell::AppHandle& app,
                                 const app_service::Step2FlowRequest& request,
                                 const StageRunner& runner);
Output run_brain_start_step3_run(const app_state::AppState& state, shell::AppHandle& app,
                                 const app_service::Step3FlowRequest& request,
                                 const StageRunner& runner);

// ---- dispatcher entries (task commands; the argument `request` is read before any work) ----

Output brain_prepare_step1_run(CommandCall& call);
Output brain_prepare_step2_run(CommandCall& call);
Output brain_prepare_step3_run(CommandCall& call);

// Bound to the stage runner when it is registered.
Output brain_start_step1_run(CommandCall& call, const StageRunner& runner);
Output brain_start_step2_run(CommandCall& call, const StageRunner& runner);
Output brain_start_step3_run(CommandCall& call, const StageRunner& runner);

// This file's entries: the three prepare commands. The start commands join them once the stage
// runner exists: step_flow_start_commands(its StageRunner) gives them, bound to it.
std::vector<Command> step_flow_commands();
std::vector<Command> step_flow_start_commands(StageRunner runner);

}  // namespace signalyard::commands
