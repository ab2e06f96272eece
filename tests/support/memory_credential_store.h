// An in-memory credential store for tests, with failures that can be switched on per operation.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace signalyard::platform {

// Holds secrets in a map behind one mutex, with an optional error for each of write, read and
// remove. Those three first validate the entry, then take the lock, return the switched-on error
// if there is one, and only then touch the map. Tests steer the errors through the fail_ methods
// and reach the map directly through put, get, erase and size.
class InMemoryCredentialStore final : public CredentialStore {
 public:
  CredentialResult<void> write(const CredentialEntry& entry, std::string_view secret) override {
    // Validation comes before the switched-on error, so an invalid entry gets its validation error
    // even while writes are set to fail.
    if (auto ok = validate_credential_entry(entry); !ok) return ok;
    std::lock_guard lock(mutex_);
    if (write_error_) return tl::unexpected(*write_error_);
    entries_[{entry.service, entry.account}] = std::string(secret);
    // Counted after the store, so refused calls leave the count alone; overwriting a secret counts
    // again.
    ++writes_;
    return {};
  }

  CredentialResult<std::optional<std::string>> read(const CredentialEntry& entry) override {
    if (auto ok = validate_credential_entry(entry); !ok) return tl::unexpected(ok.error());
    std::lock_guard lock(mutex_);
    if (read_error_) return tl::unexpected(*read_error_);
    auto it = entries_.find({entry.service, entry.account});
    // A missing entry is a success holding nullopt, which callers can tell apart from a failed
    // read.
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }

  CredentialResult<bool> remove(const CredentialEntry& entry) override {
    if (auto ok = validate_credential_entry(entry); !ok) return tl::unexpected(ok.error());
    std::lock_guard lock(mutex_);
    if (remove_error_) return tl::unexpected(*remove_error_);
    // Removing an absent entry is no error: the result is false, and true when something was
    // erased.
    return entries_.erase({entry.service, entry.account}) > 0;
  }

  // Makes every later call of that operation fail with `error` (nullopt: succeed again).
  void fail_writes(std::optional<CredentialStoreError> error) {
    std::lock_guard lock(mutex_);
    write_error_ = std::move(error);
  }
  void fail_reads(std::optional<CredentialStoreError> error) {
    std::lock_guard lock(mutex_);
    read_error_ = std::move(error);
  }
  void fail_removes(std::optional<CredentialStoreError> error) {
    std::lock_guard lock(mutex_);
    remove_error_ = std::move(error);
  }
  // All three at once, e.g. kUnavailable for a store that can't be reached.
  void fail_all(std::optional<CredentialStoreError> error) {
    std::lock_guard lock(mutex_);
    // Assigns from right to left: the error moves into remove_error_, and the other two copy it
    // from there.
    write_error_ = read_error_ = remove_error_ = std::move(error);
  }

  // Direct access for test set-up and checks; bypasses the switched-on failures.
  void put(const CredentialEntry& entry, std::string secret) {
    // Skips validation and leaves writes_ unchanged, so secrets seeded here don't show up in
    // write_count().
    std::lock_guard lock(mutex_);
    entries_[{entry.service, entry.account}] = std::move(secret);
  }
  std::optional<std::string> get(const CredentialEntry& entry) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({entry.service, entry.account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void erase(const CredentialEntry& entry) {
    std::lock_guard lock(mutex_);
    entries_.erase({entry.service, entry.account});
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // Successful write() calls so far.
  int write_count() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  // The pair keeps the two parts separate: ("a", "bc") and ("ab", "c") are different keys, which
  // joined strings would mix up.
  std::map<Key, std::string> entries_;
  std::optional<CredentialStoreError> write_error_, read_error_, remove_error_;
  int writes_ = 0;
};

}  // namespace signalyard::platform
