// Running other programs by argument vector (posix_spawn, never a shell): the package
// installer, dpkg-deb, and the installed program after an update.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace signalyard::app_updates {

struct ProgramOutput {
  // The exit status; for a program ended by a signal, 128 plus the signal number.
  int status = 0;
  std::string standard_output;
  // The last non-blank line the program wrote to standard error, trimmed.
  std::string last_error_line;
};

// Starts argv[0] (looked up in PATH when it has no "/"), with standard input from /dev/null,
// and waits for it without a time limit. Fails only when the program cannot be started
// ("could not start {argv[0]}: {reason}").
common::Result<ProgramOutput> run_program(const std::vector<std::string>& argv);

// Starts `program` in a session of its own without waiting for it; it outlives this process.
common::Status start_detached(const std::filesystem::path& program);

}  // namespace signalyard::app_updates
