// The storage half of the setup hook: data folder, database key, bootstrap database.
#pragma once

#include <filesystem>
#include <memory>

#include "app_state/app_state.h"
#include "common/error.h"
#include "platform/credential_store.h"

namespace signalyard::app_state {

// Resolves the data folder (XDG), then as setup_storage_in(). Errors end the start-up.
common::Result<AppState> setup_storage(std::shared_ptr<platform::CredentialStore> store);

// Creates `app_data_dir` (mode 0700), obtains the database key, opens the bootstrap database
// and applies its schema, and returns the state with its storage members filled.
// Errors: "failed to create app data directory at {dir}", the database key's errors, the
// database's errors.
common::Result<AppState> setup_storage_in(const std::filesystem::path& app_data_dir,
                                          std::shared_ptr<platform::CredentialStore> store);

}  // namespace signalyard::app_state
