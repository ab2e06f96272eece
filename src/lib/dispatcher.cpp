/*
 * Maps command names to handlers and carries each invocation from lookup to reply. invoke copies
 * the command out of the locked map, then runs it on the calling thread or as a runtime task; both
 * ways pass through run_guarded, which turns exceptions into rejections, and send_reply, which
 * delivers the outcome. The mutex guards only the command map, not the handlers, so commands may
 * run at the same time.
 */
#include "lib/dispatcher.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

#include "commands/command_table.h"
#include "common/log.h"

namespace signalyard::lib {
namespace {

const std::shared_ptr<spdlog::logger>& dispatch_log() {
  static const auto log = common::logger("signalyard_lib::lib::dispatcher");
  return log;
}

// Catches at this level so that a throwing handler still yields an Output to reply with. The time
// is logged after a failure too.
commands::Output run_guarded(const commands::Command& command, commands::CommandCall& call) {
  const auto started = std::chrono::steady_clock::now();
  commands::Output out;
  try {
    out = command.handler(call);
  } catch (const std::exception& e) {
    dispatch_log()->error("command {} failed with an exception: {}", command.name, e.what());
    out = tl::unexpected(shell::Rejection(
        fmt::format("command {} failed unexpectedly: {}", command.name, e.what())));
  } catch (...) {
    dispatch_log()->error("command {} failed with an unknown exception", command.name);
    out = tl::unexpected(
        shell::Rejection(fmt::format("command {} failed unexpectedly", command.name)));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  dispatch_log()->debug("command {} answered in {} ms", command.name, ms);
  return out;
}

void send_reply(const Invocation& invocation, commands::Output out) {
  // An invocation may carry no reply function; calling an empty std::function would throw.
  if (!invocation.reply) return;
  try {
    invocation.reply(std::move(out));
  } catch (const std::exception& e) {
    dispatch_log()->error("reply to command {} failed: {}", invocation.name, e.what());
  } catch (...) {
    dispatch_log()->error("reply to command {} failed", invocation.name);
  }
}

}  // namespace

void Dispatcher::add(commands::Command command) {
  std::lock_guard lock(mutex_);
  // The key is copied first because the command itself is moved into the map in the same call.
  auto name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

std::optional<commands::Mode> Dispatcher::mode_of(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::nullopt;
  return it->second.mode;
}

std::vector<std::string> Dispatcher::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

bool Dispatcher::invoke(Invocation invocation) {
  commands::Command command;
  {
    std::lock_guard lock(mutex_);
    auto it = commands_.find(invocation.name);
    if (it == commands_.end()) return false;
    // Copied so the lock ends before the handler runs. The mutex is not recursive, so a handler
    // that reached add or mode_of under it would deadlock, and a replacement by add cannot disturb
    // a running call.
    command = it->second;
  }
  // Checked after the lookup, so an unknown name returns false without a reply even when its
  // argument was unreadable.
  if (invocation.unreadable_argument) {
    send_reply(invocation, tl::unexpected(commands::invalid_args_text(
                               invocation.unreadable_argument->key, invocation.name,
                               invocation.unreadable_argument->reason)));
    return true;
  }

  // Lets a handler start further tasks. It captures this, so the dispatcher must outlive every
  // copy of the spawner.
  commands::CommandCall::Spawner spawner = [this](std::string name,
                                                  commands::CommandCall::TaskFn fn) {
    return runtime_.spawn(std::move(name), std::move(fn));
  };
  if (command.mode == commands::Mode::Sync) {
    // The empty braces stand where a task passes its stop token: a call on the calling thread has
    // none to watch.
    commands::CommandCall call(invocation.name, std::move(invocation.args), app_, state_, {},
                               invocation.open_channel, std::move(spawner));
    send_reply(invocation, run_guarded(command, call));
    return true;
  }

  // Shared so that a refused spawn can still answer the call.
  auto shared = std::make_shared<Invocation>(std::move(invocation));
  // Read from shared, since invocation has been moved from.
  auto task_name = "command " + shared->name;
  // The task works on its own copy of the command but reaches app_ and state_ through this, so the
  // dispatcher must stay alive until the runtime's tasks have ended.
  const bool started =
      runtime_.spawn(std::move(task_name), [this, command, shared, spawner](std::stop_token stop) {
        commands::CommandCall call(shared->name, std::move(shared->args), app_, state_, stop,
                                   shared->open_channel, spawner);
        send_reply(*shared, run_guarded(command, call));
      });
  // The refused call is answered on the calling thread, and invoke still returns true because the
  // name was known.
  if (!started) {
    send_reply(*shared, tl::unexpected(fmt::format("failed to start command {}", shared->name)));
  }
  return true;
}

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> entries;
    // The names of built entries outlive the table: they are copied into static storage here.
    static const std::vector<commands::Command> built = commands::built_commands();
    // Each entry's name is a view into built, which is why that list must be static as well.
    for (const auto& command : built) entries.push_back({command.name, command.mode});
    return entries;
  }();
  return table;
}

void register_commands(Dispatcher& dispatcher) {
  for (auto& command : commands::built_commands()) dispatcher.add(std::move(command));
}

}  // namespace signalyard::lib
