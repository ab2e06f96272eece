// The command dispatcher: the page's invocations (name + JSON argument object) in, one JSON
// result or one rejection (an error text with its kind, shell::Rejection) out through the
// invocation's reply.
//
// Names are matched whole and case-sensitively. Sync commands run on the calling thread and
// reply before invoke() returns; every other command runs as a task of its own on the task
// runtime and replies when its handler ends. Nothing a handler throws escapes: it becomes an
// error text (kind other) and ends only that call. An argument the shell could not read is
// refused with the invalid-args text, of kind invalid input, as a command's own reading does.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.h"
#include "commands/command.h"
#include "common/task_runtime.h"
#include "shell/app_handle.h"

namespace signalyard::lib {

// The reply is called exactly once for a handled invocation, never for an unknown name.
using Invocation = shell::Invocation;

class Dispatcher {
 public:
  // Every call gets `state` (REQUIRES: not null).
  Dispatcher(shell::AppHandle& app, common::TaskRuntime& runtime,
             std::shared_ptr<app_state::AppState> state)
      : app_(app), runtime_(runtime), state_(std::move(state)) {}

  // Registers a command; a command of the same name is replaced.
  void add(commands::Command command);

  std::optional<commands::Mode> mode_of(std::string_view name) const;
  std::vector<std::string> names() const;

  // invoke_handler: returns false (and runs nothing) for a name that is not a command.
  bool invoke(Invocation invocation);

 private:
  shell::AppHandle& app_;
  common::TaskRuntime& runtime_;
  const std::shared_ptr<app_state::AppState> state_;
  mutable std::mutex mutex_;
  std::map<std::string, commands::Command, std::less<>> commands_;
};

struct CommandEntry {
  std::string_view name;
  commands::Mode mode;
};

// The program's command table: every page command with its mode (commands::built_commands).
const std::vector<CommandEntry>& command_table();

// Registers every command of the table. Nothing here names a command:
// src/commands/command_table.cpp lists them.
void register_commands(Dispatcher& dispatcher);

}  // namespace signalyard::lib
