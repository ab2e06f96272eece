/*
 * Looks for a newer release and installs the one the page hands back. Progress messages go to the
 * page's channel while the installer works, and the restart is asked for only after the
 * installation succeeded, so a failed one leaves the program running and returns its error text.
 */
#include "commands/app_update_commands.h"

#include <exception>
#include <string>

#include "app_updates/install.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/log.h"

namespace signalyard::commands {
namespace {

const std::shared_ptr<spdlog::logger>& command_log() {
  // Created at the first call and shared from then on; the language makes this initialization
  // thread-safe.
  static const auto log = common::logger("signalyard_lib::commands::app_update");
  return log;
}

}  // namespace

Output run_fetch_app_update(const app_state::AppState& state, std::stop_token stop) {
  auto update = app_updates::query_latest_version(state.app_api_base_url, state.update_service,
                                                  state.updater.running_version, std::move(stop));
  // Two layers are opened in turn: a failed query is an error, while a successful one without a
  // record means that nothing is newer and gives null. Reading `**update` needs both tests before
  // it.
  if (!update) return tl::unexpected(std::move(update.error()));
  if (!*update) return Value(nullptr);
  return common::json::to_value(**update);
}

Output run_install_app_update(const app_state::AppState& state,
                              const app_updates::AppUpdateMetadata& metadata,
                              shell::Channel& on_event, app_updates::ProgramRestart* restart,
                              std::stop_token stop) {
  // Holds the channel by reference, so it must not be kept beyond this call.
  const auto send = [&on_event](const nlohmann::ordered_json& message) {
    // A page that stopped listening must not fail the installation.
    try {
      on_event.send(message);
    } catch (const std::exception& e) {
      command_log()->warn("update progress message not delivered: {}", e.what());
    }
  };
  auto installed = app_updates::install_app_update(metadata, state.updater, send, std::move(stop));
  if (!installed) return tl::unexpected(app_updates::describe_update_error(installed.error()));
  if (restart != nullptr) {
    restart->exit_and_restart(state.updater.installed_program);
  } else {
    command_log()->warn("update installed; no restart is available, the program keeps running");
  }
  return Value(nullptr);
}

Output fetch_app_update(CommandCall& call) {
  return run_fetch_app_update(call.state(), call.stop_token());
}

Output install_app_update(CommandCall& call) {
  auto metadata = call.arg<app_updates::AppUpdateMetadata>("metadata", [](const nlohmann::json& v) {
    return common::json::read_value<app_updates::AppUpdateMetadata>(v);
  });
  if (!metadata) return tl::unexpected(metadata.error());
  auto channel = call.channel("onEvent");
  if (!channel) return tl::unexpected(channel.error());
  // Null when no restart service is registered. The local keeps hold of it during the
  // installation, while the body works with the bare pointer.
  auto restart = call.app().state<app_updates::ProgramRestart>();
  return run_install_app_update(call.state(), *metadata, **channel, restart.get(),
                                call.stop_token());
}

std::vector<Command> app_update_commands() {
  return {{"fetch_app_update", Mode::Task, fetch_app_update},
          {"install_app_update", Mode::Task, install_app_update}};
}

}  // namespace signalyard::commands
