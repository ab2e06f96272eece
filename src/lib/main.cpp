// Process entry of the desktop program: start-up in a fixed order, then the GTK main loop on
// the main thread until the application asks to exit. Every start-up failure ends the process
// with exit code 101.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_state/app_state.h"
#include "common/log.h"
#include "common/task_runtime.h"
#include "lib/app_config.h"
#include "lib/dispatcher.h"
#include "lib/exit_handling.h"
#include "lib/startup.h"
#include "lib/update_restart.h"
#include "platform/known_folders.h"
#include "platform/single_instance.h"
#include "shell/shell.h"
#include "signalyard/settings.h"
#include "storage/connection_pool.h"
#include "storage/database.h"

namespace {

using namespace signalyard;

constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;
// How long the exit waits for running commands and background loops to end.
constexpr std::chrono::seconds kTaskExitDeadline{5};

struct ContextJob {
  lib::ConfigOptions options;
  std::optional<shell::ShellConfig> config;
  std::string error;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->config = lib::make_shell_config(job->options);
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

// The generated application context, built on a thread of its own with an 8 MiB stack.
std::optional<shell::ShellConfig> create_context(const lib::ConfigOptions& options) {
  ContextJob job{options, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextThreadStack) != 0 ||
      pthread_create(&thread, &attr, &build_context, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(lib::kStartupFailureExitCode);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "error while creating the generated application context: %s\n",
                 job.error.empty() ? "unknown error" : job.error.c_str());
  }
  return std::move(job.config);
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void fail_startup(const common::Error& error) {
  std::fprintf(stderr, "error while running application: %s\n", error.full_text().c_str());
  common::logger(common::log_targets::kRoot)
      ->error("error while running application: {}", error.full_text());
  common::shutdown_logging();
  std::exit(lib::kStartupFailureExitCode);
}

int run() {
  const lib::TestSwitches switches = lib::read_test_switches();

  // Plugins: message dialogs and opener are part of the shell; the updater is our own
  // (src/app_updates, configured through AppState); the log goes to standard output and the
  // log folder.
  shell::forward_glib_logs();
  // One program per data folder, decided before anything else: a second launch asks the
  // running program to show its window and ends, touching no database and opening no window.
  auto launch = lib::claim_data_folder(lib::kInstanceHandOverWait);
  auto log_dir = platform::app_log_dir();
  if (!log_dir) fail_startup(log_dir.error().context("failed to resolve the log folder"));
  if (auto logging = common::init_logging(*log_dir); !logging) fail_startup(logging.error());
  if (!launch) fail_startup(launch.error());
  if (launch->role == platform::LaunchRole::kHandedOver) {
    common::logger(common::log_targets::kRoot)
        ->info(
            "[instance] the program is already running on this data folder; it was asked to "
            "show its window, and this launch ends");
    common::shutdown_logging();
    return 0;
  }
  if (launch->role == platform::LaunchRole::kNoAnswer) {
    fail_startup(lib::no_answer_error(lib::kInstanceHandOverWait));
  }
  const std::unique_ptr<platform::InstanceClaim> claim = std::move(launch->claim);
  if (!claim->listen_error().empty()) {
    common::logger(common::log_targets::kRoot)
        ->warn("[instance] later launches will get no answer: {}", claim->listen_error());
  }

  lib::ConfigOptions options;
#ifndef NDEBUG
  options.developer_tools = true;
#endif
  options.automation = switches.automation;
  auto config = create_context(options);
  if (!config) return lib::kStartupFailureExitCode;

  // Building the application: the display, the SQLCipher guard, the splash, the setup hook.
  auto created = shell::Shell::create(std::move(*config));
  if (!created) fail_startup(created.error());
  std::unique_ptr<shell::Shell> app = std::move(*created);
  // Launches that came meanwhile waited in the socket's queue; they are answered from the main
  // loop from now on, also while start-up goes on beside it.
  claim->serve([shell = app.get()](const platform::ShowRequest& request,
                                   std::function<void()> acknowledge) {
    shell->present_windows(request.startup_id, [acknowledge = std::move(acknowledge)](int shown) {
      common::logger(common::log_targets::kRoot)
          ->info("[instance] another launch asked for the window: {} window(s) shown", shown);
      acknowledge();
    });
  });
  if (auto guard = storage::check_sqlcipher_linked(); !guard) fail_startup(guard.error());
  // The splash is on screen before the setup hook may wait on the credential store, and keeps
  // drawing while it does. The page loads meanwhile: its first calls wait for the dispatcher
  // (set_invoke_handler below), so they are answered as after a start in sequence.
  app->open_windows();
  const auto store_wait = switches.credential_store_wait.value_or(
      std::chrono::milliseconds(settings::kCredentialStoreStartupWaitMs));
  common::Result<std::shared_ptr<app_state::AppState>> state;
  const double windows_open_ms = epoch_ms();
  app->run_beside([&] { state = lib::setup_app_state(*app, store_wait, claim->data_dir()); });
  if (!state) fail_startup(state.error());
  // Read by scripts/bench-startup.sh to split the start-up time: shell, then database key and
  // storage, then the page.
  common::logger(common::log_targets::kRoot)
      ->info("[startup] windows open at {:.3f}, storage ready at {:.3f} (ms since the epoch)",
             windows_open_ms, epoch_ms());
  if (switches.active_workspace_user) {
    if (auto used = lib::use_workspace_for_tests(*app, *switches.active_workspace_user); !used) {
      fail_startup(used.error());
    }
  }

  common::TaskRuntime runtime;
  lib::start_notifications(*app, runtime, (*state)->storage);
  lib::Dispatcher dispatcher(*app, runtime, *state);
  lib::register_commands(dispatcher);
  auto restart = std::make_shared<lib::UpdateRestart>(*app, runtime);
  app->manage<app_updates::ProgramRestart>(restart);
  app->set_invoke_handler([&dispatcher](shell::Invocation invocation) {
    return dispatcher.invoke(std::move(invocation));
  });
  app->set_window_event_handler(
      [&app](shell::WindowEvent& event) { lib::on_window_event(event, *app); });

  const int code = app->run();
  // Launches from now on wait for the lock, which the end of this process releases.
  claim->stop_serving();

  // Run loops live in the run registry; they end (or are left behind) before the shell goes.
  const bool loops_ended = (*state)->run_registry->shutdown(kTaskExitDeadline);
  const bool tasks_ended = runtime.shutdown(kTaskExitDeadline);
  // The kept database connections close: the last close of each file checkpoints its log.
  storage::empty_connection_pool();
  if (!tasks_ended || !loops_ended) {
    // A task that ignores its stop token must not run into the teardown of what it uses.
    common::logger(common::log_targets::kRoot)
        ->warn("[app-exit] tasks still running at exit; ending the process");
    lib::start_requested_program(*restart, *claim);
    common::shutdown_logging();
    std::fflush(nullptr);
    _exit(code);
  }
  lib::start_requested_program(*restart, *claim);
  app.reset();
  common::shutdown_logging();
  return code;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running application: %s\n", e.what());
    return signalyard::lib::kStartupFailureExitCode;
  }
}
