/*
 * Reports the program's waiting times to the page and swaps the splash window for the main one.
 * The times come from default-constructed pacing and a constant, so no application state is read.
 */
#include "commands/app_commands.h"

#include <chrono>
#include <cstdint>

#include "app_service/submission/alpha_submit.h"
#include "app_service/sync/alpha_sync.h"
#include "common/task_runtime.h"

namespace signalyard::commands {

namespace {

// Expects zero or more: a negative count would wrap to a huge number in the unsigned type.
std::uint64_t whole_ms(std::chrono::milliseconds duration) {
  return static_cast<std::uint64_t>(duration.count());
}

}  // namespace

// The program's own pace, so that the page's progress estimates follow any change to it.
Value runtime_timing_config() {
  const app_service::alphas::AlphaSyncPacing sync;
  Value config = Value::object();
  config["alphaSyncDetailIntervalMs"] = whole_ms(sync.detail_pause);
  config["alphaSyncPageIntervalMs"] = whole_ms(sync.page_pause);
  config["alphaSubmitPollIntervalMs"] = whole_ms(app_service::alphas::kAlphaSubmitPollInterval);
  return config;
}

Output get_runtime_timing_config(CommandCall&) { return runtime_timing_config(); }

Output close_startup_splashscreen(CommandCall& call) {
  // False means that the stop token ended the wait early.
  if (!common::sleep_for(call.stop_token(), kSplashHandOverDelay)) return nullptr;
  auto& app = call.app();
  // Each window is looked up first, so a splash window that is already gone does not keep the main
  // one from being shown.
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
