#include "lib/dispatcher.h"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "commands/app_commands.h"
#include "commands/brain_auth_commands.h"
#include "commands/brain_catalogue_commands.h"
#include "commands/feishu_commands.h"
#include "common/log.h"

namespace signalyard::lib {
namespace {

const std::shared_ptr<spdlog::logger>& dispatch_log() {
  static const auto log = common::logger("signalyard_lib::lib::dispatcher");
  return log;
}

commands::Output run_guarded(const commands::Command& command, commands::CommandCall& call) {
  const auto started = std::chrono::steady_clock::now();
  commands::Output out;
  try {
    out = command.handler(call);
  } catch (const std::exception& e) {
    dispatch_log()->error("command {} failed with an exception: {}", command.name, e.what());
    out = tl::unexpected(fmt::format("command {} failed unexpectedly: {}", command.name, e.what()));
  } catch (...) {
    dispatch_log()->error("command {} failed with an unknown exception", command.name);
    out = tl::unexpected(fmt::format("command {} failed unexpectedly", command.name));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  dispatch_log()->debug("command {} answered in {} ms", command.name, ms);
  return out;
}

void send_reply(const Invocation& invocation, commands::Output out) {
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
    command = it->second;
  }
  if (invocation.unreadable_argument) {
    send_reply(invocation, tl::unexpected(commands::invalid_args_text(
                               invocation.unreadable_argument->key, invocation.name,
                               invocation.unreadable_argument->reason)));
    return true;
  }

  if (command.mode == commands::Mode::Sync) {
    commands::CommandCall call(invocation.name, std::move(invocation.args), app_, {},
                               invocation.open_channel);
    send_reply(invocation, run_guarded(command, call));
    return true;
  }

  // Shared so that a refused spawn can still answer the call.
  auto shared = std::make_shared<Invocation>(std::move(invocation));
  auto task_name = "command " + shared->name;
  const bool started = runtime_.spawn(
      std::move(task_name), [this, command, shared](std::stop_token stop) {
        commands::CommandCall call(shared->name, std::move(shared->args), app_, stop,
                                   shared->open_channel);
        send_reply(*shared, run_guarded(command, call));
      });
  if (!started) {
    send_reply(*shared, tl::unexpected(fmt::format("failed to start command {}", shared->name)));
  }
  return true;
}

std::string not_available_text(std::string_view name) {
  return fmt::format("command {} is not available yet", name);
}

const std::vector<CommandEntry>& command_table() {
  using commands::Mode;
  static const std::vector<CommandEntry> table = {
      {"get_runtime_timing_config", Mode::Sync},
      {"close_startup_splashscreen", Mode::Task},
      {"brain_bootstrap_auth_state", Mode::Task},
      {"brain_login", Mode::Task},
      {"brain_complete_biometric_login", Mode::Task},
      {"brain_get_alpha_list_options", Mode::Task},
      {"brain_get_simulation_options", Mode::Task},
      {"brain_get_data_sets", Mode::Task},
      {"brain_get_challenge_leaderboard", Mode::Task},
      {"brain_prepare_step1_run", Mode::Task},
      {"brain_prepare_step2_run", Mode::Task},
      {"brain_prepare_step3_run", Mode::Task},
      {"brain_start_step1_run", Mode::Task},
      {"brain_start_step2_run", Mode::Task},
      {"brain_start_step3_run", Mode::Task},
      {"brain_list_step1_runs", Mode::Task},
      {"brain_list_step2_runs", Mode::Task},
      {"brain_list_step3_runs", Mode::Task},
      {"brain_stop_step1_run", Mode::Task},
      {"brain_stop_step2_run", Mode::Task},
      {"brain_stop_step3_run", Mode::Task},
      {"brain_delete_step1_run", Mode::Task},
      {"brain_delete_step2_run", Mode::Task},
      {"brain_delete_step3_run", Mode::Task},
      {"brain_restart_step1_run", Mode::Task},
      {"brain_restart_step2_run", Mode::Task},
      {"brain_restart_step3_run", Mode::Task},
      {"brain_get_task_concurrency_status", Mode::Task},
      {"brain_get_simulation_rate_limit_status", Mode::Task},
      {"brain_sync_all_alphas", Mode::Task},
      {"brain_get_alpha_sync_status", Mode::Task},
      {"brain_sync_alpha_detail", Mode::Task},
      {"brain_get_alpha_bootstrap_state", Mode::Task},
      {"brain_list_local_alphas", Mode::Task},
      {"brain_get_stats_dashboard", Mode::Task},
      {"brain_get_parameter_performance_stats", Mode::Task},
      {"brain_start_qualified_alpha_check", Mode::Task},
      {"brain_get_qualified_alpha_check_status", Mode::Task},
      {"brain_submit_alpha", Mode::Task},
      {"brain_get_alpha_submit_result", Mode::Task},
      {"brain_prepare_consultant_alpha_submission", Mode::Task},
      {"get_feishu_notification_config", Mode::Sync},
      {"save_feishu_notification_config", Mode::Sync},
      {"send_feishu_test_notification", Mode::Task},
      {"fetch_app_update", Mode::Task},
      {"install_app_update", Mode::Task},
  };
  return table;
}

void register_placeholders(Dispatcher& dispatcher) {
  for (const auto& entry : command_table()) {
    std::string name(entry.name);
    dispatcher.add({name, entry.mode, [name](commands::CommandCall&) -> commands::Output {
                      return tl::unexpected(not_available_text(name));
                    }});
  }
}

void register_commands(Dispatcher& dispatcher) {
  register_placeholders(dispatcher);
  dispatcher.add({"get_runtime_timing_config", commands::Mode::Sync,
                  commands::get_runtime_timing_config});
  dispatcher.add({"close_startup_splashscreen", commands::Mode::Task,
                  commands::close_startup_splashscreen});
  dispatcher.add({"brain_bootstrap_auth_state", commands::Mode::Task,
                  commands::brain_bootstrap_auth_state});
  dispatcher.add({"brain_login", commands::Mode::Task, commands::brain_login});
  dispatcher.add({"brain_complete_biometric_login", commands::Mode::Task,
                  commands::brain_complete_biometric_login});
  dispatcher.add({"brain_get_alpha_list_options", commands::Mode::Task,
                  commands::brain_get_alpha_list_options});
  dispatcher.add({"brain_get_simulation_options", commands::Mode::Task,
                  commands::brain_get_simulation_options});
  dispatcher.add({"brain_get_data_sets", commands::Mode::Task, commands::brain_get_data_sets});
  dispatcher.add({"brain_get_challenge_leaderboard", commands::Mode::Task,
                  commands::brain_get_challenge_leaderboard});
  dispatcher.add({"get_feishu_notification_config", commands::Mode::Sync,
                  commands::get_feishu_notification_config});
  dispatcher.add({"save_feishu_notification_config", commands::Mode::Sync,
                  commands::save_feishu_notification_config});
  dispatcher.add({"send_feishu_test_notification", commands::Mode::Task,
                  commands::send_feishu_test_notification});
}

}  // namespace signalyard::lib
