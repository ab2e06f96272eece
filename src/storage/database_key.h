// The database key: one text that keys every database of the installation. Kept in the
// credential store (the protected copy) and in the fallback file ".db-key" in the data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/credential_store.h"

namespace signalyard::storage {

inline constexpr const char* kDatabaseKeyAccount = "current";
inline constexpr const char* kDatabaseKeyFileName = ".db-key";

// Credential-store entry of the key: service "{identifier}.db-key", account "current".
platform::CredentialEntry database_key_entry();

// Finds the key: the credential store first (copied into the file when the file differs), then
// the fallback file. A new key of 64 lowercase hex digits is made only when the file holds no
// key, no "*-encrypted.db" file is in `app_data_dir`, and the store either has no entry or
// can't be reached (the key then lives in the file alone); otherwise a missing key fails the
// start and nothing is written. The store is written only after it answered "no entry": an
// entry that exists but could not be read is never replaced.
common::Result<std::string> load_database_key(platform::CredentialStore& store,
                                              const std::filesystem::path& app_data_dir);

// Errors: "failed to create database key keyring entry", "failed to save database key".
common::Status save_database_key_to_keyring(platform::CredentialStore& store, std::string_view key);

// Writes the key into ".db-key" (mode 0600) through a temporary file, fsync and rename; a file
// that already holds exactly this key is left as it is.
// Error: "failed to write database key fallback file at {path}".
common::Status write_database_key_fallback_file(const std::filesystem::path& app_data_dir,
                                                std::string_view key);

// The file's text with white space trimmed at both ends (possibly empty), or nullopt when the
// file does not exist. Error: "failed to read database key fallback file at {path}".
common::Result<std::optional<std::string>> read_database_key_fallback_file(
    const std::filesystem::path& app_data_dir);

}  // namespace signalyard::storage
