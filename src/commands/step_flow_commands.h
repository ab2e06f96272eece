// The stage flow commands: the preparation of a run (brain_prepare_step{1,2,3}_run), which
// builds or reuses the stage's expression pool and previews the run, and the start of a run
// (brain_start_step{1,2,3}_run), which does the same and hands a new run to the stage runner.
// Each passes the workspace guard first and pins the workspace it passed, then checks the
// request; its error is the failing step's text, unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app_service/pools/flow_requests.h"
#include "app_service/step1/expression_pool.h"
#include "app_state/app_state.h"
#include "commands/command.h"

namespace signalyard::commands {

// ---- command bodies over explicit state ----

// Stage-1 bodies take the data-field fetch's stop token and pause (tests shorten the pause).
Output run_brain_prepare_step1_run(const app_state::AppState& state, common::EventSink& events,
                                   const app_service::Step1FlowRequest& request,
                                   const app_service::step1::Step1BuildOptions& options = {});
Output run_brain_prepare_step2_run(const app_state::AppState& state, common::EventSink& events,
                                   const app_service::Step2FlowRequest& request);
Output run_brain_prepare_step3_run(const app_state::AppState& state, common::EventSink& events,
                                   const app_service::Step3FlowRequest& request);

// The guard, then the stage's start (app_service/stage_runner/run_start.h): after the run loop
// started, one "task-concurrency-updated" and the start result. A refused start starts nothing
// and emits nothing; a run whose loop cannot start is stopped again.
Output run_brain_start_step1_run(app_state::AppState& state, shell::AppHandle& app,
                                 const app_service::Step1FlowRequest& request,
                                 const app_service::step1::Step1BuildOptions& options = {});
Output run_brain_start_step2_run(app_state::AppState& state, shell::AppHandle& app,
                                 const app_service::Step2FlowRequest& request);
Output run_brain_start_step3_run(app_state::AppState& state, shell::AppHandle& app,
                                 const app_service::Step3FlowRequest& request);

// ---- dispatcher entries (task commands; the argument `request` is read before any work) ----

Output brain_prepare_step1_run(CommandCall& call);
Output brain_prepare_step2_run(CommandCall& call);
Output brain_prepare_step3_run(CommandCall& call);

Output brain_start_step1_run(CommandCall& call);
Output brain_start_step2_run(CommandCall& call);
Output brain_start_step3_run(CommandCall& call);

// This file's entries: the three prepare commands and the three starts.
std::vector<Command> step_flow_commands();

}  // namespace signalyard::commands
