// The alpha library commands: the local list (brain_list_local_alphas), the bootstrap state
// (brain_get_alpha_bootstrap_state), one alpha from the platform into the library
// (brain_sync_alpha_detail), and the online sync's start and status (brain_sync_all_alphas,
// brain_get_alpha_sync_status). Only the detail and the sync start pass the workspace guard;
// the list and the bootstrap state need an active workspace, the status reads memory only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app_service/library/local_alpha_query.h"
#include "app_service/sync/alpha_sync.h"
#include "app_state/app_state.h"
#include "commands/command.h"
#include "common/event_sink.h"
#include "notifications/notification_sink.h"

namespace signalyard::commands {

// The command bodies over explicit state (the dispatcher entries below look the state up).
Output run_brain_list_local_alphas(const storage::StoragePaths& paths,
                                   const app_service::alphas::LocalAlphaListQuery& query);
Output run_brain_get_alpha_bootstrap_state(const storage::StoragePaths& paths);
Output run_brain_sync_alpha_detail(const app_state::AppState& state, const std::string& alpha_id);
Output run_brain_get_alpha_sync_status(const app_state::AppState& state);

// Starts the sync unless one runs, and answers the status of that moment. `spawn` starts the
// background task; `events` and `notifications` must outlive it.
Output run_brain_sync_all_alphas(const app_state::AppState& state, common::EventSink& events,
                                 std::shared_ptr<notifications::NotificationSink> notifications,
                                 const app_service::alphas::AlphaSyncRequest& request,
                                 const CommandCall::Spawner& spawn);

// The request argument: an object by key or an array of exactly two values, each a text or
// null.
common::Result<app_service::alphas::AlphaSyncRequest> read_alpha_sync_request(
    const nlohmann::json& value);

// Dispatcher entries (task commands). Arguments: `query` (LocalAlphaListQuery), `alphaId`
// (text), `request` (AlphaSyncRequest); a malformed argument is refused before anything else.
Output brain_list_local_alphas(CommandCall& call);
Output brain_get_alpha_bootstrap_state(CommandCall& call);
Output brain_sync_alpha_detail(CommandCall& call);
Output brain_sync_all_alphas(CommandCall& call);
Output brain_get_alpha_sync_status(CommandCall& call);

// The five entries above.
std::vector<Command> alpha_commands();

}  // namespace signalyard::commands
