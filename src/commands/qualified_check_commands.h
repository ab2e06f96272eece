// The qualified-alpha check's commands: start a check (the status of the moment comes back;
// the check runs as a task of its own) and read its status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_service/check/qualified_check_task.h"
#include "app_service/library/local_alpha_query.h"
#include "app_state/app_state.h"
#include "commands/command.h"
#include "notifications/notification_sink.h"
#include "wqb/session/client.h"

namespace signalyard::commands {

using QualifiedAlphaCheckRequest = app_service::alphas::QualifiedAlphaCheckRequest;

// `request` of the start command: an object with `query` (required) and `mode` (optional
// text); other keys ignored.
common::Result<QualifiedAlphaCheckRequest> read_qualified_alpha_check_request(
    const nlohmann::json& value);

// Starts the check task (on the workspace active now) unless one runs; the status either way.
Output run_brain_start_qualified_alpha_check(
    app_state::AppState& state, common::EventSink& events,
    std::shared_ptr<notifications::NotificationSink> notifications,
    const QualifiedAlphaCheckRequest& request, const CommandCall::Spawner& spawn);
Output run_brain_get_qualified_alpha_check_status(const app_state::AppState& state);

Output brain_start_qualified_alpha_check(CommandCall& call);  // reads `request`
Output brain_get_qualified_alpha_check_status(CommandCall& call);

std::vector<Command> qualified_check_commands();

}  // namespace signalyard::commands
