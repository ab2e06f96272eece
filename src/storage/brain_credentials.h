// Saved BRAIN login credentials: one credential-store entry per BRAIN user plus an encrypted
// payload in that user's brain_users row, so the payload alone is enough to log in again.
//
// When the credential store can't be reached (no Secret Service, a locked keyring, a call that
// timed out), credentials are saved and loaded through the payload alone and a warning is
// logged; logins keep working.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/credential_store.h"
#include "storage/storage_paths.h"

namespace signalyard::storage {

inline constexpr std::string_view kBrainPayloadPrefixV2 = "brain-enc-v2:";
inline constexpr std::string_view kBrainPayloadPrefixV1 = "brain-enc-v1:";

struct BrainCredentialSecret {
  std::string username;
  std::string password;

  friend bool operator==(const BrainCredentialSecret&, const BrainCredentialSecret&) = default;
};

struct SavedBrainCredentials {
  std::string brain_user_id;
  BrainCredentialSecret secret;
  std::optional<std::string> last_verified_at;
};

// Credential-store entry of one user: service "{identifier}.brain-auth", account = user id.
platform::CredentialEntry brain_credentials_entry(std::string_view brain_user_id);

// {"username":"...","password":"..."}
std::string write_brain_credential_secret_json(const BrainCredentialSecret& secret);
// Members in any order, other members ignored; a missing or repeated member is an error.
common::Result<BrainCredentialSecret> read_brain_credential_secret_json(std::string_view text);

// "brain-enc-v2:" + Base64(nonce | ciphertext | tag), AES-256-GCM under SHA-256 of the pass phrase.
common::Result<std::string> encrypt_brain_credentials_payload(const BrainCredentialSecret& secret);
// Opens both payload forms; nullopt for a text with neither prefix. Errors: "failed to decode
// encrypted Brain credentials", "failed to decrypt Brain credentials", "invalid Brain
// credentials plaintext".
common::Result<std::optional<BrainCredentialSecret>> decrypt_brain_credentials_payload(
    std::string_view payload);

// Writes the entry, then the payload, last_verified_at and has_saved_credentials of the row.
common::Status save_brain_credentials(const StoragePaths& paths, platform::CredentialStore& store,
                                      std::string_view brain_user_id, std::string_view username,
                                      std::string_view password);

// The credentials of the most recently verified user, from the entry or else from the payload.
common::Result<std::optional<SavedBrainCredentials>> load_saved_brain_credentials(
    const StoragePaths& paths, platform::CredentialStore& store);

// Deletes the entry (failures ignored) and resets the row's credential columns.
common::Status clear_saved_brain_credentials(const StoragePaths& paths,
                                             platform::CredentialStore& store,
                                             std::string_view brain_user_id);

// nullopt when the store has no entry for the user.
common::Result<std::optional<BrainCredentialSecret>> read_brain_credentials_from_keyring(
    platform::CredentialStore& store, std::string_view brain_user_id);

// A missing entry counts as success.
common::Status delete_brain_credentials_entry(platform::CredentialStore& store,
                                              std::string_view brain_user_id);

}  // namespace signalyard::storage
