/*
 * Answers two statistics requests from the database of the active workspace: a body opens that
 * database for the one call, runs a single load over it and turns the result into a JSON value,
 * and the first step to fail ends the call with its error text.
 */
#include "commands/stats_commands.h"

#include <memory>

#include "app_service/stats/stats_dashboard.h"
#include "app_state/app_state.h"
#include "common/json/writer.h"
#include "storage/database.h"

namespace signalyard::commands {
namespace {

namespace stats = app_service::stats;

}  // namespace

Output run_brain_get_stats_dashboard(const storage::StoragePaths& paths) {
  auto db = storage::open_workspace_database(paths);
  if (!db) return error_text(db.error());
  // The loader gets its clock from here; the parameter statistics below are loaded without one.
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
  // Hands over the storage paths alone, so the body can also run without a CommandCall.
  return run_brain_get_stats_dashboard(call.state().storage);
}

Output brain_get_parameter_performance_stats(CommandCall& call) {
  return run_brain_get_parameter_performance_stats(call.state().storage);
}

std::vector<Command> stats_commands() {
  return {
      {"brain_get_stats_dashboard", Mode::Task, brain_get_stats_dashboard},
      {"brain_get_parameter_performance_stats", Mode::Task, brain_get_parameter_performance_stats},
  };
}

}  // namespace signalyard::commands
