/*
 * Implements the application's alpha commands: listing stored rows, reporting whether a first sync
 * is needed, fetching one alpha, and starting or watching a full sync. Each command has a thin
 * handler that unpacks the call and a run_ function that does the work on plain parameters.
 * Results leave as JSON values and failures as text. The full sync runs as a spawned task that
 * shares its status object with the status command, so callers follow it by asking for snapshots.
 */
#include "commands/alpha_commands.h"

#include <utility>

#include "app_service/library/alpha_row_store.h"
#include "app_state/brain_workspace.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "storage/database.h"
#include "wqb/client/alpha.h"
#include "wqb/session/client.h"

namespace signalyard::commands {
namespace {

namespace alphas = app_service::alphas;
namespace session = wqb::session;
namespace json = common::json;

struct AlphaBootstrapState {
  std::uint64_t alpha_count = 0;
  bool requires_initial_sync = true;
};

// The JSON names differ from the member names: 12 rows go out as alphaCount 12 and
// requiresInitialSync false.
inline auto json_record(json::Tag<AlphaBootstrapState>) {
  using R = AlphaBootstrapState;
  return json::record<R>("AlphaBootstrapState", json::field("alphaCount", &R::alpha_count),
                         json::field("requiresInitialSync", &R::requires_initial_sync));
}

}  // namespace

common::Result<alphas::AlphaSyncRequest> read_alpha_sync_request(const nlohmann::json& value) {
  return json::read_value<alphas::AlphaSyncRequest>(value);
}

// The database is opened for this one call, and a failure to open it or to read the page comes
// back as error text.
Output run_brain_list_local_alphas(const storage::StoragePaths& paths,
                                   const alphas::LocalAlphaListQuery& query) {
  auto db = storage::open_workspace_database(paths);
  if (!db) return error_text(db.error());
  auto page = alphas::list_local_alphas(*db, query);
  if (!page) return error_text(page.error());
  return json::to_value(*page);
}

Output run_brain_get_alpha_bootstrap_state(const storage::StoragePaths& paths) {
  auto count = alphas::count_alpha_rows(paths);
  if (!count) return error_text(count.error());
  AlphaBootstrapState out;
  out.alpha_count = *count;
  // Only an empty table asks for the first sync; a single stored row turns it off, even if the
  // sync that stored it did not finish.
  out.requires_initial_sync = out.alpha_count == 0;
  return json::to_value(out);
}

// Fetches first and stores second, so a failed fetch leaves the stored row alone. If storing
// fails, the caller gets the error and not the fetched alpha.
Output run_brain_sync_alpha_detail(const app_state::AppState& state, const std::string& alpha_id) {
  auto context = app_state::require_brain_workspace(state);
  if (!context) return error_text(context.error());
  auto alpha = wqb::client::fetch_alpha(*context, alpha_id);
  if (!alpha) return error_text(alpha.error());
  if (auto stored = alphas::upsert_alpha_row(state.storage, *alpha); !stored) {
    return error_text(stored.error());
  }
  return json::to_value(*alpha);
}

Output run_brain_get_alpha_sync_status(const app_state::AppState& state) {
  return json::to_value(state.alpha_sync_status->snapshot());
}

// Starts the sync and answers at once with a status snapshot, not with the sync's outcome. When
// begin_alpha_sync declines, no task is spawned and the caller still gets the current status, not
// an error. The checks for client and workspace come before it, so a call that fails them does not
// touch the status.
Output run_brain_sync_all_alphas(const app_state::AppState& state, common::EventSink& events,
                                 std::shared_ptr<notifications::NotificationSink> notifications,
                                 const alphas::AlphaSyncRequest& request,
                                 const CommandCall::Spawner& spawn) {
  auto client = app_state::require_brain_workspace(state);
  if (!client) return error_text(client.error());
  auto workspace = state.storage.active_workspace->get();
  if (!workspace) return error_text(workspace.error());
  // Two layers: the outer result says whether the workspace could be read, the inner one whether
  // any is active.
  if (!*workspace) return tl::unexpected(std::string(app_state::kWorkspaceNotReadyText));

  if (alphas::begin_alpha_sync(*state.alpha_sync_status, events, request, common::system_clock())) {
    alphas::AlphaSyncContext context;
    context.status = state.alpha_sync_status;
    // Only the address is kept, so the event sink must outlive the spawned task.
    context.events = &events;
    context.notifications = std::move(notifications);
    context.paths = state.storage;
    context.workspace = **workspace;
    context.client = std::move(*client);
    context.pacing = state.alpha_sync_pacing;
    context.listing = state.alpha_sync_listing;
    // The task gets its own copy of the context, which leaves the local one usable if spawning
    // fails; mutable lets the task put its stop token into that copy. An empty spawner counts as
    // not started.
    const bool started =
        spawn && spawn("alpha sync", [context, request](std::stop_token stop) mutable {
          context.stop = std::move(stop);
          alphas::run_alpha_sync(context, request);
        });
    // The sync has already been marked as begun, so a failed launch must be ended here; no task
    // exists that would do it.
    if (!started) alphas::finish_alpha_sync(context, "failed to start the online alpha sync");
  }
  // Taken after the spawn, so it may already show progress made by the task, or the failure
  // recorded just above.
  return json::to_value(state.alpha_sync_status->snapshot());
}

// A bad argument is returned before the database is opened. Its error is passed on as it is,
// without error_text.
Output brain_list_local_alphas(CommandCall& call) {
  auto query = call.arg<alphas::LocalAlphaListQuery>("query", alphas::read_local_alpha_list_query);
  if (!query) return tl::unexpected(query.error());
  return run_brain_list_local_alphas(call.state().storage, *query);
}

Output brain_get_alpha_bootstrap_state(CommandCall& call) {
  return run_brain_get_alpha_bootstrap_state(call.state().storage);
}

Output brain_sync_alpha_detail(CommandCall& call) {
  auto alpha_id = call.arg<std::string>(
      "alphaId", [](const nlohmann::json& value) { return json::read_value<std::string>(value); });
  if (!alpha_id) return tl::unexpected(alpha_id.error());
  return run_brain_sync_alpha_detail(call.state(), *alpha_id);
}

// The application object serves as the event sink and also supplies the notification sink from its
// managed state.
Output brain_sync_all_alphas(CommandCall& call) {
  auto request = call.arg<alphas::AlphaSyncRequest>("request", read_alpha_sync_request);
  if (!request) return tl::unexpected(request.error());
  return run_brain_sync_all_alphas(call.state(), call.app(),
                                   call.app().state<notifications::NotificationSink>(), *request,
                                   call.spawner());
}

Output brain_get_alpha_sync_status(CommandCall& call) {
  return run_brain_get_alpha_sync_status(call.state());
}

// Binds each command name to its handler. Callers use these strings, so renaming one breaks them,
// and a new handler needs an entry here to be offered.
std::vector<Command> alpha_commands() {
  return {
      {"brain_sync_all_alphas", Mode::Task, brain_sync_all_alphas},
      {"brain_get_alpha_sync_status", Mode::Task, brain_get_alpha_sync_status},
      {"brain_sync_alpha_detail", Mode::Task, brain_sync_alpha_detail},
      {"brain_get_alpha_bootstrap_state", Mode::Task, brain_get_alpha_bootstrap_state},
      {"brain_list_local_alphas", Mode::Task, brain_list_local_alphas},
  };
}

}  // namespace signalyard::commands
