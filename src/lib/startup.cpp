/*
 * Carries a launch from claiming its data folder to a working application state. The folder is
 * created and claimed first; the setup then opens storage in it, applies the environment's
 * addresses and shares one AppState between the shell and the caller. The notification and
 * test-workspace steps come after that, since they work on the storage paths of that state. The
 * remaining functions read environment variables, and failures are returned to the caller as
 * errors.
 */
#include "lib/startup.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "app_state/app_state.h"
#include "app_state/setup.h"
#include "lib/managed_state.h"
#include "notifications/feishu_notifier.h"
#include "platform/credential_store.h"
#include "platform/known_folders.h"
#include "signalyard/settings.h"
#include "storage/database.h"
#include "wqb/session/config.h"

namespace signalyard::lib {

common::Result<platform::Launch> claim_data_folder(std::chrono::milliseconds wait) {
  auto dir = platform::app_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  // The folder has to exist before the claim below, which is made on it.
  if (auto st = app_state::create_app_data_dir(*dir); !st) return tl::unexpected(st.error());
  platform::ShowRequest request;
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id != nullptr) request.startup_id = id;
  return platform::claim_or_hand_over(*dir, request, wait);
}

common::Error no_answer_error(std::chrono::milliseconds wait) {
  // The cast drops fractions of a second: a wait of 1500 ms is reported as 1 s, and one below 1000
  // ms as 0 s.
  return common::Error(fmt::format(
      "the program is already running on this data folder but did not answer within {} s "
      "(it may be ending or not responding); nothing was started, try again in a moment",
      std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
}

common::Result<std::shared_ptr<app_state::AppState>> setup_app_state(
    shell::AppHandle& app, std::chrono::milliseconds store_wait,
    const std::filesystem::path& app_data_dir) {
  // Two stores are made: this one, with a deadline fixed now, is only lent to the setup call as a
  // raw pointer and is destroyed when this function returns. The other is handed over with
  // ownership.
  auto startup_store =
      platform::make_secret_service_store_until(std::chrono::steady_clock::now() + store_wait);
  auto state = app_state::setup_storage_in(app_data_dir, platform::make_secret_service_store(),
                                           startup_store.get());
  if (!state) return tl::unexpected(state.error());
  // Both addresses are filled in before the state is shared, so nobody who gets it from the app
  // sees it without them.
  state->brain_api_config = brain_api_config_from_environment();
  state->app_api_base_url = update_api_url_from_environment();
  auto shared = std::make_shared<app_state::AppState>(std::move(*state));
  app.manage(shared);
  return shared;
}

void start_notifications(shell::AppHandle& app, common::TaskRuntime& runtime,
                         const storage::StoragePaths& paths) {
  // The explicit type argument registers the notifier under its interface, NotificationSink, not
  // under its concrete class.
  app.manage<notifications::NotificationSink>(notifications::FeishuNotifier::start(runtime, paths));
}

wqb::session::BrainApiConfig brain_api_config_from_environment() {
  // Unset and empty variables both become an empty view. The views point into the process
  // environment, so they are used at once and not kept.
  const auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string_view(value == nullptr ? "" : value);
  };
  return wqb::session::make_brain_api_config(env("SIGNALYARD_BRAIN_API_URL"),
                                             env("SIGNALYARD_BRAIN_WEB_ORIGIN"));
}

std::string update_api_url_from_environment() {
  const char* value = std::getenv("SIGNALYARD_UPDATE_API_URL");
  if (value != nullptr && *value != '\0') return value;
  return settings::kUpdateApiUrl;
}

const storage::StoragePaths* managed_storage_paths(shell::AppHandle& app) {
  auto state = app.state<app_state::AppState>();
  // The state lives as long as the application; the pointer stays valid.
  return state ? &state->storage : nullptr;
}

TestSwitches read_test_switches() {
  TestSwitches switches;
  const char* automation = std::getenv("SIGNALYARD_TEST_AUTOMATION");
  // Only the exact text "1" turns this on; "true" or "01" leaves it off.
  switches.automation = automation != nullptr && std::string_view(automation) == "1";
  if (const char* user = std::getenv("SIGNALYARD_TEST_ACTIVE_WORKSPACE");
      user != nullptr && *user != '\0') {
    switches.active_workspace_user = user;
  }
  if (const char* wait = std::getenv("SIGNALYARD_TEST_CREDENTIAL_STORE_WAIT_MS");
      wait != nullptr && *wait != '\0') {
    char* end = nullptr;
    const long ms = std::strtol(wait, &end, 10);
    // The whole text must be a positive number: "250" gives 250 ms, while "250ms" stops at the "m"
    // and is ignored, as are "0" and "-5". An ignored value leaves the switch empty.
    if (end != nullptr && *end == '\0' && ms > 0) {
      switches.credential_store_wait = std::chrono::milliseconds(ms);
    }
  }
  return switches;
}

common::Status use_workspace_for_tests(shell::AppHandle& app, const std::string& brain_user_id) {
  const storage::StoragePaths* paths = managed_storage_paths(app);
  if (paths == nullptr) return common::fail("application state is not available");
  storage::ActiveWorkspace workspace{
      brain_user_id, paths->app_data_dir / storage::workspace_file_name(brain_user_id)};
  // Checked before the slot is locked, so a missing database leaves the current workspace in
  // place.
  if (!std::filesystem::exists(workspace.db_path)) {
    return common::failf("test workspace database {} does not exist", workspace.db_path.string());
  }
  auto guard = paths->active_workspace->lock();
  if (!guard) return tl::unexpected(guard.error());
  guard->replace(std::move(workspace));
  return {};
}

}  // namespace signalyard::lib
