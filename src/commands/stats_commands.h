// The statistics commands (brain_get_stats_dashboard, brain_get_parameter_performance_stats):
// reads of the active workspace only, no BRAIN call and no workspace guard.
#pragma once

#include <vector>

#include "commands/command.h"
#include "storage/storage_paths.h"

namespace signalyard::commands {

Output run_brain_get_stats_dashboard(const storage::StoragePaths& paths);
Output run_brain_get_parameter_performance_stats(const storage::StoragePaths& paths);

// Dispatcher entries (task commands, no arguments).
Output brain_get_stats_dashboard(CommandCall& call);
Output brain_get_parameter_performance_stats(CommandCall& call);

// The two entries above.
std::vector<Command> stats_commands();

}  // namespace signalyard::commands
