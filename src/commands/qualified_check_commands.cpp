#include "commands/qualified_check_commands.h"

#include <utility>

#include "app_service/alphas/alpha_sync_status.h"
#include "app_state/brain_workspace.h"
#include "common/json/writer.h"
#include "common/time.h"

namespace signalyard::commands {

namespace alphas = app_service::alphas;

namespace {

constexpr const char* kFailedPhase = "达标 Alpha 可提交检查结束，但存在失败记录";

// Ends a check: the final fields, then the event (under the status lock).
void finish_check(alphas::QualifiedAlphaCheckStatusHolder& status, common::EventSink& events,
                  std::optional<std::string> failure) {
  status.update(events, [&](alphas::QualifiedAlphaCheckStatus& s) {
    s.is_running = false;
    s.current_alpha_id.reset();
    s.finished_at = common::now_rfc3339();
    s.phase = failure ? kFailedPhase : "达标 Alpha 可提交检查完成，结果已更新";
    s.last_error = std::move(failure);
  });
}

}  // namespace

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
  if (mode != value.end() && !mode->is_null()) {
    if (!mode->is_string()) return common::fail("invalid type for field `mode`, expected a string");
    request.mode = mode->get<std::string>();
  }
  return request;
}

void run_qualified_alpha_check(
    const QualifiedAlphaCheckRequest& request, const wqb::session::BrainClientContext& context,
    const storage::StoragePaths& paths,
    const std::shared_ptr<alphas::QualifiedAlphaCheckStatusHolder>& status,
    common::EventSink& events) {
  (void)context;
  (void)paths;
  auto mode = alphas::parse_qualified_alpha_check_mode(request.mode);
  if (!mode) return finish_check(*status, events, mode.error());
  finish_check(*status, events, "qualified alpha check is not available yet");
}

Output run_brain_start_qualified_alpha_check(app_state::AppState& state, common::EventSink& events,
                                             const QualifiedAlphaCheckRequest& request,
                                             const CommandCall::Spawner& spawn) {
  auto context = app_state::require_brain_workspace(state);
  if (!context) return error_text(context.error());
  auto mode = alphas::parse_qualified_alpha_check_mode(request.mode);
  if (!mode) return tl::unexpected(shell::Rejection(mode.error()));
  const std::string label = alphas::qualified_check_mode_label(*mode);
  const std::string scope_label = label + " · " +
                                  alphas::compute_sync_scope_label(request.query.date_created_gte,
                                                                   request.query.date_created_lte);

  const auto& status = state.qualified_alpha_check_status;
  const bool started = status->try_start(events, [&](alphas::QualifiedAlphaCheckStatus& s) {
    s = alphas::QualifiedAlphaCheckStatus{};
    s.is_running = true;
    s.phase = "正在准备" + label + "达标 Alpha 是否可提交";
    s.scope_label = scope_label;
    s.started_at = common::now_rfc3339();
  });
  if (started) {
    const bool spawned =
        spawn &&
        spawn("qualified alpha check", [request, client = std::move(*context),
                                        paths = state.storage, status, &events](std::stop_token) {
          run_qualified_alpha_check(request, client, paths, status, events);
        });
    if (!spawned) finish_check(*status, events, "failed to start the qualified alpha check");
  }
  return common::json::to_value(status->snapshot());
}

Output run_brain_get_qualified_alpha_check_status(const app_state::AppState& state) {
  return common::json::to_value(state.qualified_alpha_check_status->snapshot());
}

Output brain_start_qualified_alpha_check(CommandCall& call) {
  auto request =
      call.arg<QualifiedAlphaCheckRequest>("request", read_qualified_alpha_check_request);
  if (!request) return tl::unexpected(request.error());
  return run_brain_start_qualified_alpha_check(call.state(), call.app(), *request, call.spawner());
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
