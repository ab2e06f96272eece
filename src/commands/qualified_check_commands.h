// The qualified-alpha check's commands: start a check (the status of the moment comes back;
// the check runs as a task of its own) and read its status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_service/alphas/local_alpha_query.h"
#include "app_state/app_state.h"
#include "commands/command.h"
#include "wqb/session/client.h"

namespace signalyard::commands {

struct QualifiedAlphaCheckRequest {
  app_service::alphas::LocalAlphaListQuery query;
  std::optional<std::string> mode;  // as received; parsed again by the task
};

// `request` of the start command: an object with `query` (required) and `mode` (optional
// text); other keys ignored.
common::Result<QualifiedAlphaCheckRequest> read_qualified_alpha_check_request(
    const nlohmann::json& value);

// The check task. Until the check itself is built it ends each check at once with the failure
// text "qualified alpha check is not available yet".
void run_qualified_alpha_check(
    const QualifiedAlphaCheckRequest& request, const wqb::session::BrainClientContext& context,
    const storage::StoragePaths& paths,
    const std::shared_ptr<app_service::alphas::QualifiedAlphaCheckStatusHolder>& status,
    common::EventSink& events);

Output run_brain_start_qualified_alpha_check(app_state::AppState& state, common::EventSink& events,
                                             const QualifiedAlphaCheckRequest& request,
                                             const CommandCall::Spawner& spawn);
Output run_brain_get_qualified_alpha_check_status(const app_state::AppState& state);

Output brain_start_qualified_alpha_check(CommandCall& call);  // reads `request`
Output brain_get_qualified_alpha_check_status(CommandCall& call);

std::vector<Command> qualified_check_commands();

}  // namespace signalyard::commands
