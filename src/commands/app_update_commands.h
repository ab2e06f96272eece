// The update commands: fetch_app_update asks the update service for a newer release;
// install_app_update downloads, verifies and installs it, streaming the download's progress
// over the page's channel, and on success ends the program and starts the installed one.
#pragma once

#include <stop_token>
#include <vector>

#include "app_state/app_state.h"
#include "app_updates/latest_version.h"
#include "app_updates/restart.h"
#include "commands/command.h"
#include "shell/app_handle.h"

namespace signalyard::commands {

// The command bodies over explicit state (the dispatcher entries below look the state up).
// fetch: the release record, or null when nothing is newer.
Output run_fetch_app_update(const app_state::AppState& state, std::stop_token stop = {});
// install: null once the installer has finished; then `restart` ends the program and starts
// the installed one. A null `restart` only skips that step (logged).
Output run_install_app_update(const app_state::AppState& state,
                              const app_updates::AppUpdateMetadata& metadata,
                              shell::Channel& on_event, app_updates::ProgramRestart* restart,
                              std::stop_token stop = {});

// Dispatcher entries (task commands). fetch_app_update takes no argument; install_app_update
// takes `metadata` (the record fetch_app_update answered) and the channel `onEvent`.
Output fetch_app_update(CommandCall& call);
Output install_app_update(CommandCall& call);

// This file's entries: fetch_app_update, install_app_update.
std::vector<Command> app_update_commands();

}  // namespace signalyard::commands
