// Start-up steps of the process entry that need no display: the setup hook and the
// test-only switches.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app_state/app_state.h"
#include "common/error.h"
#include "common/task_runtime.h"
#include "platform/single_instance.h"
#include "shell/app_handle.h"
#include "storage/storage_paths.h"
#include "wqb/session/config.h"

namespace signalyard::lib {

// Every start-up failure ends the process with this code.
inline constexpr int kStartupFailureExitCode = 101;

// How long a launch that finds its data folder held waits for the running program to answer,
// or for the lock (a program that is ending, e.g. after an update, releases it). Longer than
// the exit's own deadlines.
inline constexpr std::chrono::seconds kInstanceHandOverWait{15};

// The first step of every launch, before the splash, the database key, the credential store,
// any database or the log: resolves and creates the data folder, then takes its lock or asks
// the program holding it to show its windows (platform/single_instance.h), passing on the
// launch's DESKTOP_STARTUP_ID.
common::Result<platform::Launch> claim_data_folder(std::chrono::milliseconds wait);

// The error a launch ends with when the running program neither answered nor ended.
common::Error no_answer_error(std::chrono::milliseconds wait);

// The setup hook: the data folder the launch claimed, database key, bootstrap database, AppState
// handed to the app as managed state (and returned, for the dispatcher). Runs once, before the
// event loop; starts no background work. Every call it makes to the credential store shares one
// wait of `store_wait` in all.
common::Result<std::shared_ptr<app_state::AppState>> setup_app_state(
    shell::AppHandle& app, std::chrono::milliseconds store_wait,
    const std::filesystem::path& app_data_dir);

// Starts the Feishu notifier's sender on `runtime` and hands the notifier to the app as the
// notification sink that commands and services announce through.
void start_notifications(shell::AppHandle& app, common::TaskRuntime& runtime,
                         const storage::StoragePaths& paths);

// The BRAIN client defaults, with the API base URL and the web origin taken from
// SIGNALYARD_BRAIN_API_URL and SIGNALYARD_BRAIN_WEB_ORIGIN when they are set and not empty.
wqb::session::BrainApiConfig brain_api_config_from_environment();

// The update service's base URL: SIGNALYARD_UPDATE_API_URL when set and not empty, else the
// build's value.
std::string update_api_url_from_environment();

// Switches read from the environment for end-to-end tests only.
struct TestSwitches {
  // SIGNALYARD_TEST_AUTOMATION=1: WebKitWebDriver may drive the main window.
  bool automation = false;
  // SIGNALYARD_TEST_ACTIVE_WORKSPACE=<BRAIN user id>: that user's existing workspace database
  // is put in the active-workspace slot after the setup hook, as a login would leave it
  // (without the activation's own recovery), so exit handling can be tested on a fixture.
  std::optional<std::string> active_workspace_user;
  // SIGNALYARD_TEST_CREDENTIAL_STORE_WAIT_MS=<milliseconds>: a shorter start-up wait on the
  // credential store than the built-in setting.
  std::optional<std::chrono::milliseconds> credential_store_wait;
};
TestSwitches read_test_switches();

// Puts the workspace of `brain_user_id` into the active slot of the managed AppState.
common::Status use_workspace_for_tests(shell::AppHandle& app, const std::string& brain_user_id);

}  // namespace signalyard::lib
