/*
 * Prepares storage at start-up in a fixed order: folder, key, then the encrypted bootstrap
 * database with its schema. Each step needs the one before it, and the first error ends the set-up
 * with no state returned.
 */
#include "app_state/setup.h"

#include "platform/known_folders.h"
#include "storage/bootstrap_schema.h"
#include "storage/database.h"
#include "storage/database_key.h"

namespace signalyard::app_state {
using common::Result;

common::Status create_app_data_dir(const std::filesystem::path& app_data_dir) {
  return platform::create_private_dir(app_data_dir)
      .map_error(common::ctx("failed to create app data directory at " + app_data_dir.string()));
}

Result<AppState> setup_storage_in(const std::filesystem::path& app_data_dir,
                                  std::shared_ptr<platform::CredentialStore> store,
                                  platform::CredentialStore* key_store) {
  if (auto st = create_app_data_dir(app_data_dir); !st) return tl::unexpected(st.error());
  // Reads through `store` here, before it is moved into the state below.
  auto key = storage::load_database_key(key_store != nullptr ? *key_store : *store, app_data_dir);
  if (!key) return tl::unexpected(key.error());

  AppState state;
  state.storage = storage::make_storage_paths(app_data_dir, std::move(*key));
  state.credential_store = std::move(store);
  {
    // The block ends the handle's scope before the state is returned; the state carries only paths
    // and key, no open connection.
    auto db =
        storage::open_encrypted_database(*state.storage.db_key, state.storage.bootstrap_db_path);
    if (!db) return tl::unexpected(db.error());
    if (auto st = storage::apply_bootstrap_schema(*db); !st) return tl::unexpected(st.error());
  }
  return state;
}

}  // namespace signalyard::app_state
