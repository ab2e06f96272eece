// Every page command in one place: the entries of each commands file, and the commands whose
// subsystem is not built yet. The dispatcher (src/lib) registers what this file lists.
//
// A new command in an existing area: its handler and its entry go into that area's commands
// file, and its line leaves kPendingCommands (command_table.cpp). A new area adds its entries
// function to built_commands(). docs/ARCHITECTURE.md has the whole recipe.
#pragma once

#include <string_view>
#include <vector>

#include "commands/command.h"

namespace signalyard::commands {

// The entries of every commands file, file after file.
std::vector<Command> built_commands();

// A command whose handler belongs to a later subsystem: it answers
// "command {name} is not available yet" until its entry is built.
struct PendingCommand {
  std::string_view name;
  Mode mode;
};
const std::vector<PendingCommand>& pending_commands();

}  // namespace signalyard::commands
