/*
 * Keeps secrets in a map keyed by service and account, with one mutex guarding the map, the
 * switched-on errors and the write counter. write(), read() and remove() validate the entry, then
 * return their switched-on error if one is set, and only then touch the map. The direct-access
 * methods skip both checks.
 */
#include "platform/memory_credential_store.h"

namespace signalyard::platform {

CredentialResult<void> InMemoryCredentialStore::write(const CredentialEntry& entry,
                                                      std::string_view secret) {
  // Validation comes first, so a malformed entry yields kInvalidEntry even while failures are
  // switched on. It reads only the argument and needs no lock.
  if (auto ok = validate_credential_entry(entry); !ok) return ok;
  std::lock_guard lock(mutex_);
  // A switched-on failure leaves the old secret and the counter as they were.
  if (write_error_) return tl::unexpected(*write_error_);
  // An existing secret is replaced: writing twice to one entry leaves size() at 1 but raises
  // write_count() by 2.
  entries_[{entry.service, entry.account}] = std::string(secret);
  ++writes_;
  return {};
}

CredentialResult<std::optional<std::string>> InMemoryCredentialStore::read(
    const CredentialEntry& entry) {
  if (auto ok = validate_credential_entry(entry); !ok) return tl::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  if (read_error_) return tl::unexpected(*read_error_);
  auto it = entries_.find({entry.service, entry.account});
  // A missing entry is a success that holds nullopt; the error side is kept for real failures.
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

CredentialResult<bool> InMemoryCredentialStore::remove(const CredentialEntry& entry) {
  if (auto ok = validate_credential_entry(entry); !ok) return tl::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  if (remove_error_) return tl::unexpected(*remove_error_);
  return entries_.erase({entry.service, entry.account}) > 0;
}

void InMemoryCredentialStore::fail_writes(std::optional<CredentialStoreError> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}
void InMemoryCredentialStore::fail_reads(std::optional<CredentialStoreError> error) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
}
void InMemoryCredentialStore::fail_removes(std::optional<CredentialStoreError> error) {
  std::lock_guard lock(mutex_);
  remove_error_ = std::move(error);
}
void InMemoryCredentialStore::fail_all(std::optional<CredentialStoreError> error) {
  std::lock_guard lock(mutex_);
  // The chain assigns from right to left: remove_error_ takes the moved value and the other two
  // copy it. Passing nullopt also clears errors that were set one by one.
  write_error_ = read_error_ = remove_error_ = std::move(error);
}

// Leaves writes_ alone, so write_count() isn't raised by test set-up.
void InMemoryCredentialStore::put(const CredentialEntry& entry, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_[{entry.service, entry.account}] = std::move(secret);
}
std::optional<std::string> InMemoryCredentialStore::get(const CredentialEntry& entry) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({entry.service, entry.account});
  if (it == entries_.end()) return std::nullopt;
  // The copy is made while the lock is held, so a later erase() can't affect it.
  return it->second;
}
void InMemoryCredentialStore::erase(const CredentialEntry& entry) {
  std::lock_guard lock(mutex_);
  entries_.erase({entry.service, entry.account});
}
std::size_t InMemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}
int InMemoryCredentialStore::write_count() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace signalyard::platform
