// The operating system's credential store: secrets addressed by service and account name.
//
// Every operation tells a missing entry apart from a failure, and a failure says whether the
// store could not be reached at all (no D-Bus session, no daemon, a locked keyring, a call that
// ran into its time-out) or answered with an error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace signalyard::platform {

struct CredentialEntry {
  std::string service;
  std::string account;
};

enum class CredentialStoreFailure {
  kInvalidEntry,  // the entry can't be addressed (empty or malformed service or account)
  kUnavailable,   // the store can't be reached or did not answer in time
  kFailed,        // the store answered with an error
};

struct CredentialStoreError {
  CredentialStoreFailure kind = CredentialStoreFailure::kFailed;
  std::string message;
};

template <class T>
using CredentialResult = tl::expected<T, CredentialStoreError>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Creates or replaces the entry's secret.
  virtual CredentialResult<void> write(const CredentialEntry& entry, std::string_view secret) = 0;
  // The entry's secret, or nullopt when there is no such entry.
  virtual CredentialResult<std::optional<std::string>> read(const CredentialEntry& entry) = 0;
  // true when an entry was deleted, false when there was none.
  virtual CredentialResult<bool> remove(const CredentialEntry& entry) = 0;
};

// Checks that an entry can be addressed: service and account are non-empty UTF-8 texts
// without NUL characters.
CredentialResult<void> validate_credential_entry(const CredentialEntry& entry);

// The Secret Service (libsecret) store. Every call gives up after `timeout` and then reports
// kUnavailable: a keyring that waits for an unlock prompt would otherwise block forever.
// Never call it on the GTK main thread once the main loop runs.
std::shared_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The Secret Service store whose calls all share one wait: each call gives up at `deadline`
// (kUnavailable), and once it has passed calls fail at once without reaching the service.
// Start-up uses it so that it waits on the service at most once.
std::shared_ptr<CredentialStore> make_secret_service_store_until(
    std::chrono::steady_clock::time_point deadline);

}  // namespace signalyard::platform
