/*
 * Loads the key of the encrypted databases from the credential store or from a fallback file in
 * the app data folder, and creates one only when neither yields a key and no encrypted database is
 * found there. load_database_key drives the rest: the store wins over the file, and a key found in
 * one is copied to the other where that is allowed. How the store read ended is remembered through
 * the whole call, because it decides whether the store may be written and whether a new key may be
 * made. The file is replaced through a temporary file and a rename, so a reader finds the old key
 * or the new one, not a part.
 */
#include "storage/database_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "common/log.h"
#include "common/unicode.h"
#include "platform/random.h"
#include "signalyard/settings.h"

namespace signalyard::storage {
namespace fs = std::filesystem;
using common::errno_text;
using common::Error;
using common::fail;
using common::Result;
using common::Status;
using platform::CredentialStoreFailure;

namespace {

const auto& log() {
  static const auto logger = common::logger("signalyard_lib::storage::database_key");
  return logger;
}

fs::path key_file_path(const fs::path& app_data_dir) { return app_data_dir / kDatabaseKeyFileName; }

// Reads a whole file; nullopt when it does not exist.
Result<std::optional<std::string>> read_file(const fs::path& path) {
  // Only a path that is already missing here gives nullopt; a file that vanishes before the open
  // below is reported as an error.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(errno_text(errno));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

// write may take fewer bytes than offered, so the view advances by what was taken until it is
// empty: if 40 of 64 bytes go out, the next round offers the last 24.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_file_atomically(const fs::path& path, std::string_view content) {
  // The temporary file sits in the target's own folder because rename can't cross file systems.
  // mkostemp fills in the X's in place, so temp then holds the real name that rename and unlink
  // need.
  std::string temp = (path.parent_path() / (path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(errno_text(errno));
  Status st = write_all(fd, content);
  // From here each step runs only while st is still good, so the first failure is the one
  // reported. fchmod sets the exact mode, which the umask can't reduce.
  if (st && ::fchmod(fd, 0600) != 0) st = fail(errno_text(errno));
  // The content must be on disk before the rename, or a crash could leave the final name pointing
  // at an empty or partial file.
  if (st && ::fsync(fd) != 0) st = fail(errno_text(errno));
  // The descriptor is closed on failure too; an error from close counts only when nothing failed
  // earlier.
  if (::close(fd) != 0 && st) st = fail(errno_text(errno));
  if (st && ::rename(temp.c_str(), path.c_str()) != 0) st = fail(errno_text(errno));
  if (!st) {
    ::unlink(temp.c_str());
    return st;
  }
  // Make the rename itself durable.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so a failed sync of the folder is not reported.
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Two lowercase digits per byte, high half first: 0xAF becomes "af".
std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

// 32 random bytes become 64 hex digits. open_keyed_connection takes that as a pass phrase, since
// is_raw_key_form accepts only 67 or 99 characters.
Result<std::string> generate_key() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto st = platform::fill_random_bytes(bytes); !st) return tl::unexpected(st.error());
  std::string key = to_hex(bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

// Whether any "*-encrypted.db" file is in the folder: such a database was keyed with a key
// that may still exist somewhere.
Result<bool> encrypted_databases_exist(const fs::path& app_data_dir) {
  std::error_code ec;
  fs::directory_iterator it(app_data_dir, ec);
  if (ec) {
    // No folder means no databases, as on a first start; any other listing error is passed on, so
    // that it isn't mistaken for an empty folder.
    if (ec == std::errc::no_such_file_or_directory) return false;
    return fail(ec.message());
  }
  constexpr std::string_view kSuffix = "-encrypted.db";
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test keeps the subtraction from wrapping. The suffix has 13 characters, so
    // "a-encrypted.db" (14) is compared from position 1; a name ending in "-encrypted.db-wal"
    // doesn't match.
    if (name.size() >= kSuffix.size() &&
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      return true;
    }
  }
  // A failed increment also moves the iterator to the end, so only ec tells a broken listing from
  // a complete one.
  if (ec) return fail(ec.message());
  return false;
}

}  // namespace

platform::CredentialEntry database_key_entry() {
  return {std::string(settings::kAppIdentifier) + ".db-key", kDatabaseKeyAccount};
}

Status save_database_key_to_keyring(platform::CredentialStore& store, std::string_view key) {
  auto written = store.write(database_key_entry(), key);
  if (written) return {};
  Error cause(written.error().message);
  if (written.error().kind == CredentialStoreFailure::kInvalidEntry) {
    return fail(std::move(cause).context("failed to create database key keyring entry"));
  }
  return fail(std::move(cause).context("failed to save database key"));
}

Status write_database_key_fallback_file(const fs::path& app_data_dir, std::string_view key) {
  const fs::path path = key_file_path(app_data_dir);
  auto context = common::ctx("failed to write database key fallback file at " + path.string());
  // Rewritten only when the content changes; the mode is narrowed in any case.
  auto existing = read_file(path);
  // The usual way out when the store yields the key at each load. The comparison is byte for byte:
  // a file with a trailing newline is rewritten, and so is one that can't be read.
  if (existing && *existing && **existing == key) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != 0600 &&
        ::chmod(path.c_str(), 0600) != 0) {
      return fail(context(Error(errno_text(errno))));
    }
    return {};
  }
  return write_file_atomically(path, key).map_error(context);
}

// A missing file gives nullopt and a blank one an empty string; load_database_key takes both as no
// key. Unreadable or non-UTF-8 content is an error instead.
Result<std::optional<std::string>> read_database_key_fallback_file(const fs::path& app_data_dir) {
  const fs::path path = key_file_path(app_data_dir);
  auto context = common::ctx("failed to read database key fallback file at " + path.string());
  auto content = read_file(path);
  if (!content) return fail(context(std::move(content.error())));
  if (!*content) return std::optional<std::string>{};
  if (!common::is_valid_utf8(**content)) {
    return fail(context(Error("the file content is not valid UTF-8")));
  }
  std::string text(common::trim_white_space(**content));
  OPENSSL_cleanse((*content)->data(), (*content)->size());
  return std::optional<std::string>(std::move(text));
}

Result<std::string> load_database_key(platform::CredentialStore& store,
                                      const fs::path& app_data_dir) {
  const platform::CredentialEntry entry = database_key_entry();

  // 1. The credential store. Only a positive "no entry" allows writing into it later: an entry
  // that exists but could not be read must never be replaced.
  enum class StoreState { kNoEntry, kUnreachable, kFailed };
  // Stays kNoEntry when the read succeeds without an entry, or with one that is only white space.
  StoreState store_state = StoreState::kNoEntry;
  std::string store_failure;
  auto stored = store.read(entry);
  if (stored) {
    if (*stored) {
      std::string key(common::trim_white_space(**stored));
      OPENSSL_cleanse((*stored)->data(), (*stored)->size());
      if (!key.empty()) {
        // The key is already in hand, so a failed copy to the file is logged and doesn't stop the
        // load.
        if (auto st = write_database_key_fallback_file(app_data_dir, key); !st) {
          log()->warn("could not update the database key fallback file: {}",
                      st.error().full_text());
        }
        return key;
      }
    }
  } else {
    const auto& error = stored.error();
    if (error.kind == CredentialStoreFailure::kInvalidEntry) {
      return fail(Error(error.message).context("failed to create database key keyring entry"));
    }
    // Both states bar writing to the store, but only kFailed also bars creating a new key further
    // down.
    store_state = error.kind == CredentialStoreFailure::kUnavailable ? StoreState::kUnreachable
                                                                     : StoreState::kFailed;
    store_failure = error.message;
    log()->warn(
        "could not read the database key from the credential store ({}); using the "
        "fallback file",
        error.message);
  }

  // 2. The fallback file.
  auto from_file = read_database_key_fallback_file(app_data_dir);
  // A file that exists but can't be read may still hold the key, so the load stops here rather
  // than going on to make another.
  if (!from_file) return tl::unexpected(from_file.error());
  if (*from_file && !(*from_file)->empty()) {
    if (store_state == StoreState::kNoEntry) {
      if (auto st = save_database_key_to_keyring(store, **from_file); !st) {
        log()->warn(
            "could not copy the database key into the credential store (tried again at the "
            "next start): {}",
            st.error().full_text());
      }
    } else {
      log()->warn(
          "database key taken from the fallback file; the credential store is left as "
          "it is");
    }
    return std::move(**from_file);
  }

  // 3. A new key, only where no old one can exist.
  const fs::path key_path = key_file_path(app_data_dir);
  if (store_state == StoreState::kFailed) {
    return fail(
        Error(store_failure)
            .context("failed to load database key: the credential store could not be read and " +
                     key_path.string() +
                     " holds no key; refusing to create a new key while the stored one "
                     "may still exist"));
  }
  // Reached with kNoEntry or kUnreachable. A failed listing is treated like a found database: no
  // key is created.
  auto databases = encrypted_databases_exist(app_data_dir);
  if (!databases) {
    return fail(
        std::move(databases.error())
            .context("failed to load database key: could not list " + app_data_dir.string()));
  }
  if (*databases) {
    return common::failf(
        "failed to load database key: neither the credential store nor {} holds a key, but "
        "encrypted databases exist in {}; refusing to create a new key that could not open them",
        key_path.string(), app_data_dir.string());
  }

  auto key = generate_key();
  if (!key) return key;
  // With an unreachable store, saved is set to a failure without trying a write, so the checks
  // below handle both cases alike.
  Status saved = store_state == StoreState::kNoEntry
                     ? save_database_key_to_keyring(store, *key)
                     : fail(Error(store_failure).context("the credential store is not reachable"));
  auto written = write_database_key_fallback_file(app_data_dir, *key);
  // One stored copy is enough to go on. With neither, the key is not returned, since a database
  // created with it could not be opened after the process ends.
  if (!saved && !written) {
    return fail(Error(saved.error().full_text() + "; " + written.error().full_text())
                    .context("failed to persist database key to both keyring and fallback file"));
  }
  if (!saved)
    log()->warn("new database key kept in the fallback file only: {}", saved.error().full_text());
  if (!written)
    log()->warn("new database key kept in the credential store only: {}",
                written.error().full_text());
  return key;
}

}  // namespace signalyard::storage
