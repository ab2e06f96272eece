// An in-memory credential store for tests, with failures that can be switched on per operation.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace signalyard::platform {

class InMemoryCredentialStore final : public CredentialStore {
 public:
  CredentialResult<void> write(const CredentialEntry& entry, std::string_view secret) override;
  CredentialResult<std::optional<std::string>> read(const CredentialEntry& entry) override;
  CredentialResult<bool> remove(const CredentialEntry& entry) override;

  // Makes every later call of that operation fail with `error` (nullopt: succeed again).
  void fail_writes(std::optional<CredentialStoreError> error);
  void fail_reads(std::optional<CredentialStoreError> error);
  void fail_removes(std::optional<CredentialStoreError> error);
  // All three at once, e.g. kUnavailable for a store that can't be reached.
  void fail_all(std::optional<CredentialStoreError> error);

  // Direct access for test set-up and checks; bypasses the switched-on failures.
  void put(const CredentialEntry& entry, std::string secret);
  std::optional<std::string> get(const CredentialEntry& entry) const;
  void erase(const CredentialEntry& entry);
  std::size_t size() const;
  // Successful write() calls so far.
  int write_count() const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> entries_;
  std::optional<CredentialStoreError> write_error_, read_error_, remove_error_;
  int writes_ = 0;
};

}  // namespace signalyard::platform
