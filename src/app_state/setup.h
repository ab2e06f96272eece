// The storage half of the setup hook: data folder, database key, bootstrap database.
#pragma once

#include <filesystem>
#include <memory>

#include "app_state/app_state.h"
#include "common/error.h"
#include "platform/credential_store.h"

namespace signalyard::app_state {

// Creates `app_data_dir` with mode 0700 (an existing one of ours is narrowed to it).
// Error: "failed to create app data directory at {dir}".
common::Status create_app_data_dir(const std::filesystem::path& app_data_dir);

// Creates `app_data_dir` (create_app_data_dir), obtains the database key, opens the bootstrap
// database and applies its schema, and returns the state with its storage members filled. `store`
// becomes the state's credential store; the key is looked up through `key_store` when given
// (start-up passes one whose calls share a single deadline), else through `store`.
// Errors: "failed to create app data directory at {dir}", the database key's errors, the
// database's errors.
common::Result<AppState> setup_storage_in(const std::filesystem::path& app_data_dir,
                                          std::shared_ptr<platform::CredentialStore> store,
                                          platform::CredentialStore* key_store = nullptr);

}  // namespace signalyard::app_state
