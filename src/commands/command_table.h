// Every page command in one place: the entries of each commands file. The dispatcher
// (src/lib) registers what this file lists.
//
// A new command in an existing area: its handler and its entry go into that area's commands
// file. A new area adds its entries function to built_commands(). docs/ARCHITECTURE.md has the
// whole recipe.
#pragma once

#include <vector>

#include "commands/command.h"

namespace signalyard::commands {

// The entries of every commands file, file after file.
std::vector<Command> built_commands();

}  // namespace signalyard::commands
