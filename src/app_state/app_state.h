// AppState: the one application-wide object, built once at start-up and never replaced.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_service/check/qualified_check.h"
#include "app_service/check/qualified_check_context.h"
#include "app_service/stage_runner/run_registry.h"
#include "app_service/stage_runner/runner_env.h"
#include "app_service/submission/alpha_submit.h"
#include "app_service/sync/alpha_sync.h"
#include "app_service/sync/alpha_sync_status.h"
#include "app_updates/settings.h"
#include "platform/credential_store.h"
#include "storage/storage_paths.h"
#include "wqb/session/config.h"
#include "wqb/session/manager.h"

namespace signalyard::app_state {

using storage::ActiveWorkspace;
using storage::StoragePaths;

// The BRAIN user id whose workspace is ready (set only by a fully successful activation).
class WorkspaceUser {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string brain_user_id) {
    std::lock_guard lock(mutex_);
    value_ = std::move(brain_user_id);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

struct AppState {
  // The BRAIN client defaults (API base URL, default headers).
  wqb::session::BrainApiConfig brain_api_config;

  // The update service's base URL (an https address whose path is /api/app); empty when the
  // build has none.
  std::string app_api_base_url;

  StoragePaths storage;

  // The operating system's credential store (database key, saved BRAIN credentials).
  std::shared_ptr<platform::CredentialStore> credential_store;

  // The one BRAIN session holder of the program; never replaced.
  std::shared_ptr<wqb::session::BrainSessionManager> brain_session_manager =
      std::make_shared<wqb::session::BrainSessionManager>();

  std::shared_ptr<WorkspaceUser> workspace_user_id = std::make_shared<WorkspaceUser>();

  // The alphas in submission (one POST at a time per alpha, until the platform's verdict).
  std::shared_ptr<app_service::alphas::AlphaSubmissions> alpha_submissions =
      std::make_shared<app_service::alphas::AlphaSubmissions>(
          app_service::alphas::kAlphaSubmitPollLimit);
  // The pace of the wait for a submission's verdict (tests shorten it or give it a clock).
  app_service::alphas::AlphaSubmitPolling alpha_submit_polling;

  // The last simulation quota the platform reported (memory only).
  std::shared_ptr<app_service::stage_runner::SimulationRateLimitHolder> simulation_rate_limit =
      std::make_shared<app_service::stage_runner::SimulationRateLimitHolder>();

  // Every live run loop; the only way to start one.
  std::shared_ptr<app_service::stage_runner::RunRegistry> run_registry =
      std::make_shared<app_service::stage_runner::RunRegistry>();

  // The timing, clock and sleeper of every run loop (tests and test hosts shorten them).
  app_service::stage_runner::RunnerSettings runner_settings;

  // The update service's key and identifiers, and the updater's key, installer and folders.
  app_updates::UpdateServiceSettings update_service = app_updates::build_update_service_settings();
  app_updates::UpdaterSettings updater = app_updates::build_updater_settings();

  // The online alpha sync's status (its own lock inside), its pauses and listing sizes.
  std::shared_ptr<app_service::alphas::AlphaSyncState> alpha_sync_status =
      std::make_shared<app_service::alphas::AlphaSyncState>();
  app_service::alphas::AlphaSyncPacing alpha_sync_pacing;
  app_service::alphas::AlphaSyncListing alpha_sync_listing;

  // The qualified-alpha check's status (memory only).
  std::shared_ptr<app_service::alphas::QualifiedAlphaCheckStatusHolder>
      qualified_alpha_check_status =
          std::make_shared<app_service::alphas::QualifiedAlphaCheckStatusHolder>();
  // The check's pauses, clock and sleeper (tests and test hosts shorten them).
  app_service::alphas::QualifiedCheckSettings qualified_check_settings;
};

}  // namespace signalyard::app_state
