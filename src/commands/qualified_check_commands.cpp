/*
 * Starts the qualified-alpha check as a background task and reports its progress. The start body
 * first does what can be refused, then claims the shared status with try_start, and only a call
 * that wins the claim fills a context and spawns the task. The task and both commands use the one
 * status object of the application state, which is how the page can follow a check after the start
 * call has returned.
 */
#include "commands/qualified_check_commands.h"

#include <utility>

#include "app_service/sync/alpha_sync_status.h"
#include "app_service/tasks/workspace_pin.h"
#include "app_state/brain_workspace.h"
#include "common/json/writer.h"
#include "common/time.h"

namespace signalyard::commands {

namespace alphas = app_service::alphas;

// Reads by key and leaves the query to its own reader, whose error comes back unchanged. The mode
// stays plain text here; the start body parses it, so a failure there is not worded as an
// invalid-args text.
common::Result<QualifiedAlphaCheckRequest> read_qualified_alpha_check_request(
    const nlohmann::json& value) {
  if (!value.is_object())
    return common::fail(common::json::describe(value) + ", expected an object");
  const auto query = value.find("query");
  if (query == value.end()) return common::fail("missing field `query`");
  auto read_query = alphas::read_local_alpha_list_query(*query);
  if (!read_query) return tl::unexpected(std::move(read_query.error()));
  QualifiedAlphaCheckRequest request{std::move(*read_query), std::nullopt};
  const auto mode = value.find("mode");
  // A missing mode and a null one both leave nullopt, while {"mode": 1} is an error.
  if (mode != value.end() && !mode->is_null()) {
    if (!mode->is_string()) return common::fail("invalid type for field `mode`, expected a string");
    request.mode = mode->get<std::string>();
  }
  return request;
}

Output run_brain_start_qualified_alpha_check(
    app_state::AppState& state, common::EventSink& events,
    std::shared_ptr<notifications::NotificationSink> notifications,
    const QualifiedAlphaCheckRequest& request, const CommandCall::Spawner& spawn) {
  // Client, mode and workspace are settled before the status is claimed, so a refusal returns with
  // the status untouched. After the claim is_running is set, and something has to end the check.
  auto client = app_state::require_brain_workspace(state);
  if (!client) return error_text(client.error());
  auto mode = alphas::parse_qualified_alpha_check_mode(request.mode);
  if (!mode) return tl::unexpected(shell::Rejection(mode.error()));
  auto workspace = app_service::pin_active_workspace(state.storage);
  if (!workspace) return error_text(workspace.error());
  const std::string label = alphas::qualified_check_mode_label(*mode);
  const std::string scope_label = label + " · " +
                                  alphas::compute_sync_scope_label(request.query.date_created_gte,
                                                                   request.query.date_created_lte);

  const auto& settings = state.qualified_check_settings;
  const auto& status = state.qualified_alpha_check_status;
  // A blank status is assigned before the fields are set, so nothing of an earlier check carries
  // over. The result tells whether this call is the one that has to start the task.
  const bool started = status->try_start(events, [&](alphas::QualifiedAlphaCheckStatus& s) {
    s = alphas::QualifiedAlphaCheckStatus{};
    s.is_running = true;
    s.phase = "正在准备" + label + "达标 Alpha 是否可提交";
    s.scope_label = scope_label;
    s.started_at = common::now_rfc3339(*settings.clock);
  });
  if (started) {
    alphas::QualifiedCheckContext context;
    context.status = status;
    // A bare pointer: the sink has to outlive the task, not just this call.
    context.events = &events;
    context.notifications = std::move(notifications);
    context.workspace = std::move(*workspace);
    context.client = std::move(*client);
    context.pacing = settings.pacing;
    context.clock = settings.clock;
    context.sleep = settings.sleep;
    context.pnl_timing = settings.pnl_timing;
    // Context and request are captured by copy, because this function may return while the task
    // runs and the failure path below still needs its own context. The lambda is mutable so that
    // it can put the task's stop token into its copy.
    const bool spawned =
        spawn && spawn("qualified alpha check", [context, request](std::stop_token stop) mutable {
          context.stop = std::move(stop);
          alphas::qualified_alpha_check_task(context, request);
        });
    // An empty spawner counts as a failed spawn too. No task will end the check then, so it is
    // finished here; otherwise the status would stay running and hold off later starts.
    if (!spawned) {
      alphas::finish_qualified_alpha_check(context, "failed to start the qualified alpha check");
    }
  }
  // Taken after the spawn, so the task may already have moved it on. A call that found a check
  // running gets that check's status and no error.
  return common::json::to_value(status->snapshot());
}

Output run_brain_get_qualified_alpha_check_status(const app_state::AppState& state) {
  return common::json::to_value(state.qualified_alpha_check_status->snapshot());
}

Output brain_start_qualified_alpha_check(CommandCall& call) {
  auto request =
      call.arg<QualifiedAlphaCheckRequest>("request", read_qualified_alpha_check_request);
  if (!request) return tl::unexpected(request.error());
  // The sink is taken as a shared pointer and not through call.notifications(), whose plain
  // reference could not keep it alive for a task that outlives the call.
  return run_brain_start_qualified_alpha_check(call.state(), call.app(),
                                               call.app().state<notifications::NotificationSink>(),
                                               *request, call.spawner());
}

Output brain_get_qualified_alpha_check_status(CommandCall& call) {
  return run_brain_get_qualified_alpha_check_status(call.state());
}

std::vector<Command> qualified_check_commands() {
  return {{"brain_start_qualified_alpha_check", Mode::Task, brain_start_qualified_alpha_check},
          {"brain_get_qualified_alpha_check_status", Mode::Task,
           brain_get_qualified_alpha_check_status}};
}

}  // namespace signalyard::commands
