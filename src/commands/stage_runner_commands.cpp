/*
 * Lists, stops, deletes and restarts the runs of the three steps, and reports task concurrency and
 * the simulation rate limit. The per-step commands of one action differ only in the step name they
 * pass to a shared entry helper, which reads runId where it is needed and calls the run_ body. The
 * bodies deal with two places that have to agree: the run records in storage and the run registry,
 * through which a live loop is told to stop. Stop and delete signal the registry before they
 * change the records.
 */
#include "commands/stage_runner_commands.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "app_service/stage_runner/concurrency.h"
#include "app_service/stage_runner/executor.h"
#include "app_service/stage_runner/run_control.h"
#include "app_service/stage_runner/run_creator.h"
#include "app_service/stage_runner/run_start.h"
#include "app_service/stage_runner/run_store.h"
#include "app_state/brain_workspace.h"
#include "notifications/notification_sink.h"
#include "wqb/client/simulation_rate_limit.h"

namespace signalyard::commands {
namespace {

namespace runner = app_service::stage_runner;

// The run of the command: of the given step, or (stage-1 delete) by id alone.
common::Result<runner::StepRun> look_up(const app_state::AppState& state,
                                        std::string_view step_name, const std::string& run_id,
                                        bool any_step) {
  // With any_step set the step name plays no part, and a run of another step is found as well.
  if (!any_step) return runner::load_step_run_for_step(state.storage, run_id, step_name);
  auto run = runner::load_step_run(state.storage, run_id);
  // Rebuilt from kind and outermost message. The kind has to survive, since error_text recognises
  // a busy database by it.
  if (!run) return common::fail(run.error().kind(), run.error().message());
  // The load has two levels: a failed read is handled above, while an empty optional means that no
  // run was found. Hence the double dereference below.
  if (!*run) return common::fail("任务不存在");
  return std::move(**run);
}

Output list_entry(CommandCall& call, std::string_view step) {
  return run_list_step_runs(call.state(), step);
}

Output stop_entry(CommandCall& call, std::string_view step) {
  auto run_id = call.arg<std::string>("runId");
  if (!run_id) return tl::unexpected(run_id.error());
  return run_stop_step_run(call.state(), call.app(), step, *run_id);
}

Output delete_entry(CommandCall& call, std::string_view step) {
  auto run_id = call.arg<std::string>("runId");
  if (!run_id) return tl::unexpected(run_id.error());
  return run_delete_step_run(call.state(), step, *run_id);
}

Output restart_entry(CommandCall& call, std::string_view step) {
  auto run_id = call.arg<std::string>("runId");
  if (!run_id) return tl::unexpected(run_id.error());
  return run_restart_step_run(call.state(), call.app(), step, *run_id);
}

}  // namespace

// Collects what the runner takes from the application. events is a bare pointer to the app handle,
// so the handle has to outlive whatever uses these services.
runner::RunnerServices runner_services(const app_state::AppState& state, shell::AppHandle& app) {
  runner::RunnerServices services;
  services.events = &app;
  services.notifications = app.state<notifications::NotificationSink>();
  services.rate_limit = state.simulation_rate_limit;
  services.settings = state.runner_settings;
  return services;
}

// The registry is dereferenced without a check, so the state must already hold one.
runner::RunHost run_host(const app_state::AppState& state, shell::AppHandle& app) {
  return runner::RunHost{*state.run_registry, runner_services(state, app), state.storage};
}

// Builds the run host, so that a caller needs only the state and the app handle. The runner's
// status comes back as it is, not turned into a page rejection.
common::Status start_step_run_loop(app_state::AppState& state, shell::AppHandle& app,
                                   std::string run_id, wqb::session::BrainClientContext context,
                                   std::string runs_event) {
  return runner::start_step_run_loop(run_host(state, app), std::move(run_id), std::move(context),
                                     std::move(runs_event));
}

// Refreshes the stored totals of the loop-driven runs, then reads all runs and keeps those of the
// step. The refresh takes no step name, so it is not limited to the step being listed.
Output run_list_step_runs(const app_state::AppState& state, std::string_view step_name) {
  auto live_ids = runner::list_loop_driven_run_ids(state.storage);
  if (!live_ids) return error_text(live_ids.error());
  for (const auto& id : *live_ids) {
    if (auto st = runner::recount_step_run_totals(state.storage, id); !st) {
      // The recount only refreshes totals the loops keep themselves; while another connection
      // holds the write lock the list is read as stored rather than refused (reads go on in
      // the write-ahead log), and the other runs are not waited for one by one.
      if (st.error().is(common::ErrorKind::kBusy)) break;
      // Unlike a busy database, any other failure refuses the whole list.
      return error_text(st.error());
    }
  }
  auto runs = runner::list_all_step_runs(state.storage);
  if (!runs) return error_text(runs.error());
  // Made an array up front, so a step without runs answers [] and not null.
  Value out = Value::array();
  for (const auto& run : *runs) {
    // The store returns the runs of all steps; those kept stay in its order.
    if (run.step_name != step_name) continue;
    auto json = runner::write_step_run_json(run);
    // Beside the stage text the page shows: why the run stopped, as a kind.
    if (run.stop_reason) json["stopReason"] = *run.stop_reason;
    out.push_back(std::move(json));
  }
  return out;
}

Output run_stop_step_run(app_state::AppState& state, shell::AppHandle& app,
                         std::string_view step_name, const std::string& run_id) {
  // Loaded for the error alone: a run that cannot be loaded for this step ends the call before the
  // loop or the records are touched.
  auto run = runner::load_step_run_for_step(state.storage, run_id, step_name);
  if (!run) return error_text(run.error());
  // Wake the loop first: from here on it writes nothing and only tells the page.
  state.run_registry->request_stop(run_id);
  // Its steps may each be run again, so the whole stop is tried again on a busy database
  // (a bounded wait), rather than left with some of its steps done.
  if (auto st = storage::BusyRetry::for_command().run([&] {
        return runner::stop_step_run_records(state.storage, run_id, runner::kStoppedRunStage,
                                             runner::stop_reason::kStoppedByUser);
      });
      !st) {
    // When the retries are used up the page gets the busy text, but the stop request made above is
    // not taken back.
    return error_text(st.error());
  }
  // Sent only after the records have changed, so a page that asks for the active count on this
  // event gets the count after the stop.
  runner::emit_task_concurrency_updated(app);
  return Value(nullptr);
}

Output run_delete_step_run(app_state::AppState& state, std::string_view step_name,
                           const std::string& run_id) {
  // For "step1" the run is looked up by id alone, for the other steps by id and step.
  auto run = look_up(state, step_name, run_id, step_name == "step1");
  if (!run) return error_text(run.error());
  // Judged by the stored status, and refused before the loop or the records are touched.
  if (runner::is_active_run_status(run->status)) {
    return tl::unexpected(std::string("运行中的任务不能直接删除，请先停止任务"));
  }
  // The record can already be inactive while its loop is still winding down, so the loop is told
  // to stop before the records it works on go away.
  state.run_registry->request_stop(run_id);
  if (auto st = runner::delete_step_run_records(state.storage, run_id); !st) {
    return error_text(st.error());
  }
  return Value(nullptr);
}

// Needs a ready BRAIN workspace, unlike stop and delete, because the restarted run works with the
// client context moved into it here.
Output run_restart_step_run(app_state::AppState& state, shell::AppHandle& app,
                            std::string_view step_name, const std::string& run_id) {
  auto context = app_state::require_brain_workspace(state);
  if (!context) return error_text(context.error());
  auto resumed =
      runner::restart_step_run(run_host(state, app), std::move(*context), step_name, run_id);
  if (!resumed) return error_text(resumed.error());
  return runner::write_run_start_result(*resumed);
}

// Sets the active runs counted in storage against the resolved limit. The workspace guard is not
// asked, unlike in the restart; the resolver gets a clone of the client context the state holds.
Output run_get_task_concurrency_status(const app_state::AppState& state) {
  auto active = runner::count_active_step_runs(state.storage);
  if (!active) return error_text(active.error());
  auto limit = runner::resolve_max_concurrent_tasks(app_state::clone_brain_client_context(state));
  if (!limit) return error_text(limit.error());
  return runner::write_task_concurrency_status(*active, *limit);
}

// The writer gives JSON text, which is parsed again because a command answers with a Value. That
// type is ordered, so the keys stay in the order they were written.
Output run_get_simulation_rate_limit_status(const app_state::AppState& state) {
  return Value::parse(
      wqb::client::write_simulation_rate_limit_json(state.simulation_rate_limit->get()));
}

// Each name is bound to a handler that fixes its step, so one more step would need a handler and
// an entry for each of the four actions. Task mode matters for the stop in particular: its wait
// for a busy database would otherwise hold up the main thread.
std::vector<Command> stage_runner_commands() {
  return {
      {"brain_list_step1_runs", Mode::Task, brain_list_step1_runs},
      {"brain_list_step2_runs", Mode::Task, brain_list_step2_runs},
      {"brain_list_step3_runs", Mode::Task, brain_list_step3_runs},
      {"brain_stop_step1_run", Mode::Task, brain_stop_step1_run},
      {"brain_stop_step2_run", Mode::Task, brain_stop_step2_run},
      {"brain_stop_step3_run", Mode::Task, brain_stop_step3_run},
      {"brain_delete_step1_run", Mode::Task, brain_delete_step1_run},
      {"brain_delete_step2_run", Mode::Task, brain_delete_step2_run},
      {"brain_delete_step3_run", Mode::Task, brain_delete_step3_run},
      {"brain_restart_step1_run", Mode::Task, brain_restart_step1_run},
      {"brain_restart_step2_run", Mode::Task, brain_restart_step2_run},
      {"brain_restart_step3_run", Mode::Task, brain_restart_step3_run},
      {"brain_get_task_concurrency_status", Mode::Task, brain_get_task_concurrency_status},
      {"brain_get_simulation_rate_limit_status", Mode::Task,
       brain_get_simulation_rate_limit_status},
  };
}

// The step name is fixed here and not read from the page. It has to equal the step_name stored
// with the runs: the list compares the two exactly, so a misspelt one would give an empty list and
// no error. "step1" also switches the delete to the lookup by id alone.
Output brain_list_step1_runs(CommandCall& call) { return list_entry(call, "step1"); }
Output brain_list_step2_runs(CommandCall& call) { return list_entry(call, "step2"); }
Output brain_list_step3_runs(CommandCall& call) { return list_entry(call, "step3"); }
Output brain_stop_step1_run(CommandCall& call) { return stop_entry(call, "step1"); }
Output brain_stop_step2_run(CommandCall& call) { return stop_entry(call, "step2"); }
Output brain_stop_step3_run(CommandCall& call) { return stop_entry(call, "step3"); }
Output brain_delete_step1_run(CommandCall& call) { return delete_entry(call, "step1"); }
Output brain_delete_step2_run(CommandCall& call) { return delete_entry(call, "step2"); }
Output brain_delete_step3_run(CommandCall& call) { return delete_entry(call, "step3"); }
Output brain_restart_step1_run(CommandCall& call) { return restart_entry(call, "step1"); }
Output brain_restart_step2_run(CommandCall& call) { return restart_entry(call, "step2"); }
Output brain_restart_step3_run(CommandCall& call) { return restart_entry(call, "step3"); }

Output brain_get_task_concurrency_status(CommandCall& call) {
  return run_get_task_concurrency_status(call.state());
}

Output brain_get_simulation_rate_limit_status(CommandCall& call) {
  return run_get_simulation_rate_limit_status(call.state());
}

}  // namespace signalyard::commands
