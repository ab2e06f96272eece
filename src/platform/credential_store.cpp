/*
 * Checks a credential entry's service and then its account, reporting the first bad part as
 * kInvalidEntry with a message that names the part but not its value.
 */
#include "platform/credential_store.h"

#include <cstdint>
#include <utility>

#include "common/unicode.h"

namespace signalyard::platform {

CredentialResult<void> validate_credential_entry(const CredentialEntry& entry) {
  auto check = [](const std::string& part, const char* name) -> CredentialResult<void> {
    if (part.empty()) {
      return tl::unexpected(CredentialStoreError{CredentialStoreFailure::kInvalidEntry,
                                                 std::string("empty credential ") + name});
    }
    // NUL is valid UTF-8, so it needs a test of its own; read as a C string, a name would end at
    // it.
    if (part.find('\0') != std::string::npos || !common::is_valid_utf8(part)) {
      return tl::unexpected(
          CredentialStoreError{CredentialStoreFailure::kInvalidEntry,
                               std::string("credential ") + name + " is not valid text"});
    }
    return {};
  };
  if (auto ok = check(entry.service, "service"); !ok) return ok;
  return check(entry.account, "account");
}

}  // namespace signalyard::platform
