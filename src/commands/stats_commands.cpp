#include "commands/stats_commands.h"

#include <memory>

#include "app_service/stats/stats_dashboard.h"
#include "app_state/app_state.h"
#include "common/json_writer.h"
#include "storage/database.h"

namespace signalyard::commands {
namespace {

namespace stats = app_service::stats;

tl::unexpected<std::string> error_text(const common::Error& error) {
  return tl::unexpected(error.message());
}

// The storage paths of the call's application, or the text that refuses the call.
tl::expected<storage::StoragePaths, std::string> paths_of(CommandCall& call) {
  auto state = call.app().state<app_state::AppState>();
  if (!state) return tl::unexpected(std::string("application state is not available"));
  return state->storage;
}

}  // namespace

Output run_brain_get_stats_dashboard(const storage::StoragePaths& paths) {
  auto db = storage::open_workspace_database(paths);
  if (!db) return error_text(db.error());
  auto dashboard = stats::load_stats_dashboard(*db, common::system_clock());
  if (!dashboard) return error_text(dashboard.error());
  return common::json::to_value(*dashboard);
}

Output run_brain_get_parameter_performance_stats(const storage::StoragePaths& paths) {
  auto db = storage::open_workspace_database(paths);
  if (!db) return error_text(db.error());
  auto rows = stats::load_parameter_performance(*db);
  if (!rows) return error_text(rows.error());
  return common::json::to_value(*rows);
}

Output brain_get_stats_dashboard(CommandCall& call) {
  auto paths = paths_of(call);
  if (!paths) return tl::unexpected(paths.error());
  return run_brain_get_stats_dashboard(*paths);
}

Output brain_get_parameter_performance_stats(CommandCall& call) {
  auto paths = paths_of(call);
  if (!paths) return tl::unexpected(paths.error());
  return run_brain_get_parameter_performance_stats(*paths);
}

}  // namespace signalyard::commands
