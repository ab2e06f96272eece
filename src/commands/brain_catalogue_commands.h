// The BRAIN catalogue commands of the stage forms: the challenge standing
// (brain_get_challenge_leaderboard), the field options of alpha lists and simulations
// (brain_get_alpha_list_options, brain_get_simulation_options) and the data sets of one
// setting combination (brain_get_data_sets). Each passes the workspace guard first and
// answers with the outermost message of a failure, unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "commands/command.h"
#include "wqb/client/discovery.h"

namespace signalyard::commands {

// The command bodies over explicit state.
Output run_brain_get_challenge_leaderboard(const app_state::AppState& state);
Output run_brain_get_alpha_list_options(const app_state::AppState& state,
                                        const std::optional<std::string>& user_id);
Output run_brain_get_simulation_options(const app_state::AppState& state);
Output run_brain_get_data_sets(const app_state::AppState& state,
                               const wqb::client::DataSetQuery& query);

// Dispatcher entries (task commands). brain_get_alpha_list_options takes an optional text
// `userId` (null: the session user); brain_get_data_sets takes `query` {instrumentType,
// region, delay, universe}. A malformed argument is refused before any BRAIN call.
Output brain_get_challenge_leaderboard(CommandCall& call);
Output brain_get_alpha_list_options(CommandCall& call);
Output brain_get_simulation_options(CommandCall& call);
Output brain_get_data_sets(CommandCall& call);

// This file's entries (the four commands above).
std::vector<Command> brain_catalogue_commands();

}  // namespace signalyard::commands
