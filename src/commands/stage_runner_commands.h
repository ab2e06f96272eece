// The stage runner's commands: the run lists of the three stages, stop, delete and continue
// (restart) of a run, the concurrency status and the simulation quota status. Also what the
// start and restart flows (app_service/stage_runner/run_start.h) take from the application:
//
//   auto started = runner::start_step2_run(run_host(state, app), guarded, request);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_service/stage_runner/run_start.h"
#include "app_service/stage_runner/runner_env.h"
#include "app_state/app_state.h"
#include "commands/command.h"
#include "shell/app_handle.h"
#include "wqb/session/client.h"

namespace signalyard::commands {

// What the program's run loops use: the application's events and notifications, the quota
// snapshot and the runner settings of the state.
app_service::stage_runner::RunnerServices runner_services(const app_state::AppState& state,
                                                          shell::AppHandle& app);

// The registry, the services and the live workspace slot of `state` for the run flows.
app_service::stage_runner::RunHost run_host(const app_state::AppState& state,
                                            shell::AppHandle& app);

// Starts the run's loop through the registry, pinned to the active workspace. Error texts:
// "运行中的任务不能重复启动，请先停止任务" while a loop of the run is live; the workspace's.
common::Status start_step_run_loop(app_state::AppState& state, shell::AppHandle& app,
                                   std::string run_id, wqb::session::BrainClientContext context,
                                   std::string runs_event);

// Bodies over explicit state.
Output run_list_step_runs(const app_state::AppState& state, std::string_view step_name);
Output run_stop_step_run(app_state::AppState& state, shell::AppHandle& app,
                         std::string_view step_name, const std::string& run_id);
Output run_delete_step_run(app_state::AppState& state, std::string_view step_name,
                           const std::string& run_id);
Output run_restart_step_run(app_state::AppState& state, shell::AppHandle& app,
                            std::string_view step_name, const std::string& run_id);
Output run_get_task_concurrency_status(const app_state::AppState& state);
Output run_get_simulation_rate_limit_status(const app_state::AppState& state);

// The fourteen entries below with their names and modes, for the dispatcher.
std::vector<Command> stage_runner_commands();

// Dispatcher entries (task commands); stop, delete and restart take the text `runId`.
Output brain_list_step1_runs(CommandCall& call);
Output brain_list_step2_runs(CommandCall& call);
Output brain_list_step3_runs(CommandCall& call);
Output brain_stop_step1_run(CommandCall& call);
Output brain_stop_step2_run(CommandCall& call);
Output brain_stop_step3_run(CommandCall& call);
Output brain_delete_step1_run(CommandCall& call);
Output brain_delete_step2_run(CommandCall& call);
Output brain_delete_step3_run(CommandCall& call);
Output brain_restart_step1_run(CommandCall& call);
Output brain_restart_step2_run(CommandCall& call);
Output brain_restart_step3_run(CommandCall& call);
Output brain_get_task_concurrency_status(CommandCall& call);
Output brain_get_simulation_rate_limit_status(CommandCall& call);

}  // namespace signalyard::commands
