// AppState: the one application-wide object, built once at start-up and never replaced.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_service/alphas/alpha_submissions.h"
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

  // (app_api_base_url: added with the update service.)

  StoragePaths storage;

  // The operating system's credential store (database key, saved BRAIN credentials).
  std::shared_ptr<platform::CredentialStore> credential_store;

  // The one BRAIN session holder of the program; never replaced.
  std::shared_ptr<wqb::session::BrainSessionManager> brain_session_manager =
      std::make_shared<wqb::session::BrainSessionManager>();

  std::shared_ptr<WorkspaceUser> workspace_user_id = std::make_shared<WorkspaceUser>();

  // The alphas in submission (one POST at a time per alpha, until the platform's verdict).
  std::shared_ptr<app_service::alphas::AlphaSubmissions> alpha_submissions =
      std::make_shared<app_service::alphas::AlphaSubmissions>();

  // (alpha_sync_status, qualified_alpha_check_status, simulation_rate_limit: added with the
  // alpha sync, the qualified-alpha check and the simulation rate limit.)
};

}  // namespace signalyard::app_state
