#include "commands/app_commands.h"

#include "common/task_runtime.h"

namespace signalyard::commands {

Value runtime_timing_config() {
  Value config = Value::object();
  config["alphaSyncDetailIntervalMs"] = 500u;
  config["alphaSyncPageIntervalMs"] = 2000u;
  config["alphaSubmitPollIntervalMs"] = 5000u;
  return config;
}

Output get_runtime_timing_config(CommandCall&) { return runtime_timing_config(); }

Output close_startup_splashscreen(CommandCall& call) {
  if (!common::sleep_for(call.stop_token(), kSplashHandOverDelay)) return nullptr;
  auto& app = call.app();
  if (app.has_window(shell::kSplashWindow)) (void)app.close_window(shell::kSplashWindow);
  if (app.has_window(shell::kMainWindow)) {
    (void)app.show_window(shell::kMainWindow);
    (void)app.focus_window(shell::kMainWindow);
  }
  return nullptr;
}

std::vector<Command> app_commands() {
  return {
      {"get_runtime_timing_config", Mode::Sync, get_runtime_timing_config},
      {"close_startup_splashscreen", Mode::Task, close_startup_splashscreen},
  };
}

}  // namespace signalyard::commands
