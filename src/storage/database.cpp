#include "storage/database.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>  // getuid

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "storage/connection_pool.h"
#include "storage/test_seams.h"

namespace signalyard::storage {
namespace fs = std::filesystem;
using common::Error;
using common::fail;
using common::Result;
using common::Status;

namespace {

// SQLCipher 4 defaults: PBKDF2-HMAC-SHA512, 256,000 iterations, 32-byte key, 16-byte salt at the
// start of the file.
constexpr int kKdfIterations = 256000;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kPageSize = 4096;

using Salt = std::array<std::uint8_t, kSaltSize>;
using DerivedKey = std::array<std::uint8_t, kKeySize>;

class DerivedKeyCache {
 public:
  std::optional<DerivedKey> find(const Salt& salt, std::string_view pass_phrase) {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(cache_key(salt, pass_phrase));
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  void store(const Salt& salt, std::string_view pass_phrase, const DerivedKey& key) {
    std::lock_guard lock(mutex_);
    keys_[cache_key(salt, pass_phrase)] = key;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    for (auto& [_, key] : keys_) OPENSSL_cleanse(key.data(), key.size());
    keys_.clear();
  }

 private:
  static std::string cache_key(const Salt& salt, std::string_view pass_phrase) {
    std::string k(reinterpret_cast<const char*>(salt.data()), salt.size());
    k.append(pass_phrase);
    return k;
  }
  std::mutex mutex_;
  std::map<std::string, DerivedKey> keys_;
};

DerivedKeyCache& key_cache() {
  static DerivedKeyCache cache;
  return cache;
}

// The head of an existing file: its salt (the first 16 bytes) and, when the file holds one,
// its whole first page. Nothing for a missing or shorter file (a new database gets its salt from
// SQLCipher when it is first written).
struct FileHead {
  Salt salt{};
  std::optional<std::array<std::uint8_t, kPageSize>> first_page;
};

// Reads the head of the file `connection` has open through the engine's own file handle, before
// the connection is keyed. Never through a descriptor of our own: closing any descriptor of a
// file drops every POSIX lock the process holds on it, those of our other connections included,
// and another process closing the database would then take it for its last user and delete the
// -wal and -shm we still commit into. The engine's unix layer shares one descriptor per file
// among its connections and keeps it open while any of them holds a lock. The read is a plain
// positioned read of the raw (encrypted) bytes; it takes no lock and touches no side file.
std::optional<FileHead> read_head(Connection& connection) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) !=
          SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return std::nullopt;
  }
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK ||
      size < static_cast<sqlite3_int64>(kSaltSize)) {
    return std::nullopt;
  }
  std::array<std::uint8_t, kPageSize> page{};
  const std::size_t got = std::min<std::size_t>(static_cast<std::size_t>(size), page.size());
  const int rc = file->pMethods->xRead(file, page.data(), static_cast<int>(got), 0);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return std::nullopt;
  FileHead head;
  std::copy_n(page.begin(), kSaltSize, head.salt.begin());
  if (rc == SQLITE_OK && got == page.size()) head.first_page = page;
  return head;
}

// Whether the first page authenticates under `key`, the way SQLCipher 4 checks it: HMAC-SHA512
// (key: PBKDF2-HMAC-SHA512 of the key, salt XOR 0x3a, 2 iterations) over the page's ciphertext
// and IV followed by the page number 1 as 4 little-endian bytes.
bool first_page_authenticates(const std::array<std::uint8_t, kPageSize>& page, const Salt& salt,
                              const DerivedKey& key) {
  constexpr std::size_t kMacSize = 64;  // the page ends with a 16-byte IV and this HMAC
  Salt hmac_salt = salt;
  for (auto& b : hmac_salt) b ^= 0x3a;
  DerivedKey hmac_key{};
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()),
                        hmac_salt.data(), static_cast<int>(hmac_salt.size()), 2, EVP_sha512(),
                        static_cast<int>(hmac_key.size()), hmac_key.data()) != 1) {
    return false;
  }
  constexpr std::size_t body = kPageSize - kMacSize - kSaltSize;  // ciphertext and IV
  std::array<std::uint8_t, body + 4> input{};
  std::copy_n(page.begin() + kSaltSize, body, input.begin());
  input[body] = 1;  // page number 1, little-endian
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  const bool computed = HMAC(EVP_sha512(), hmac_key.data(), static_cast<int>(hmac_key.size()),
                             input.data(), input.size(), mac, &mac_size) != nullptr;
  OPENSSL_cleanse(hmac_key.data(), hmac_key.size());
  return computed && mac_size == kMacSize &&
         CRYPTO_memcmp(mac, page.data() + kPageSize - kMacSize, kMacSize) == 0;
}

std::optional<DerivedKey> derive_key(std::string_view pass_phrase, const Salt& salt) {
  DerivedKey key{};
  if (PKCS5_PBKDF2_HMAC(pass_phrase.data(), static_cast<int>(pass_phrase.size()), salt.data(),
                        static_cast<int>(salt.size()), kKdfIterations, EVP_sha512(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    return std::nullopt;
  }
  return key;
}

// SQLCipher reads a key of the form x'<64 hex>' or x'<96 hex>' as raw key material, not as a
// pass phrase; such a key is handed over as it is.
bool is_raw_key_form(std::string_view key) {
  if (key.size() != 67 && key.size() != 99) return false;
  if ((key[0] != 'x' && key[0] != 'X') || key[1] != '\'' || key.back() != '\'') return false;
  for (char c : key.substr(2, key.size() - 3)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void append_hex(std::string& out, const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
}

// Wipes a text that held key material when it goes out of scope.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// SQLCipher writes its own diagnostics ("hmac check failed ...") to stderr; a wrong key is an
// ordinary, reported error here, so its log is switched off once per process.
void silence_sqlcipher_log(Connection& connection) {
  static std::once_flag once;
  std::call_once(once, [&] { (void)connection.execute("PRAGMA cipher_log_source = NONE;"); });
}

Status require_cipher(Connection& connection) {
  auto stmt = connection.prepare("PRAGMA cipher_version;");
  if (!stmt) return tl::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) {
    return fail(
        "the database library is not SQLCipher (PRAGMA cipher_version returned no row); refusing "
        "to write unencrypted databases");
  }
  return {};
}

Status validate(Connection& connection) {
  auto stmt = connection.prepare("SELECT COUNT(1) FROM sqlite_master");
  if (!stmt) return tl::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return fail("sqlite_master returned no row");
  return stmt->int64(0).map([](std::int64_t) {});
}

// Databases and their side files are the owner's alone, whatever the umask: once the engine
// has opened (and so created) the file, it and its side files are narrowed to 0600 by path
// (SQLite gives its -wal, -shm and -journal files the database file's mode); a file the engine
// has just created is still empty then. Never through a descriptor of our own (read_head says
// why). Failures are left to the engine's own reads and writes to report.
void keep_database_files_private(const fs::path& path) {
  if (path.empty() || path.native() == ":memory:") return;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path file = path.string() + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 07777) != 0600) {
      (void)::chmod(file.c_str(), 0600);
    }
  }
}

}  // namespace

Status check_sqlcipher_linked() {
  auto connection = Connection::open(":memory:");
  if (!connection) return tl::unexpected(connection.error());
  return require_cipher(*connection);
}

void TEST_clear_derived_key_cache() { key_cache().clear(); }

bool TEST_remember_derived_key(std::string_view pass_phrase, std::string_view raw_key) {
  if (raw_key.size() != 3 + 2 * (kKeySize + kSaltSize) || !is_raw_key_form(raw_key)) return false;
  std::array<std::uint8_t, kKeySize + kSaltSize> bytes{};
  SecretText hex;
  hex.text = raw_key.substr(2, raw_key.size() - 3);
  std::size_t length = 0;
  if (OPENSSL_hexstr2buf_ex(bytes.data(), bytes.size(), &length, hex.text.c_str(), '\0') != 1 ||
      length != bytes.size()) {
    return false;
  }
  DerivedKey key{};
  Salt salt{};
  std::copy_n(bytes.begin(), kKeySize, key.begin());
  std::copy_n(bytes.begin() + kKeySize, kSaltSize, salt.begin());
  key_cache().store(salt, pass_phrase, key);
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return true;
}

Result<Connection> open_keyed_connection(const fs::path& path, std::string_view key) {
  auto connection = Connection::open(path);
  if (!connection) return connection;
  keep_database_files_private(path);
  silence_sqlcipher_log(*connection);
  if (auto st = require_cipher(*connection); !st) return tl::unexpected(st.error());
  if (auto st = connection->set_busy_timeout(kBusyTimeoutMs); !st) {
    return tl::unexpected(st.error());
  }

  // An existing file is keyed with the key derived from its salt (derived once per process);
  // a new one with the pass phrase, quoted for the pragma by doubling single quotes.
  std::optional<FileHead> head = is_raw_key_form(key) ? std::nullopt : read_head(*connection);
  std::optional<Salt> salt;
  std::optional<DerivedKey> derived;
  bool derived_now = false;
  if (head) {
    salt = head->salt;
    derived = key_cache().find(*salt, key);
    if (!derived) {
      derived = derive_key(key, *salt);
      derived_now = derived.has_value();
    }
  }
  // A key not yet seen with this file is first checked against the file's first page, so a
  // wrong key never lets the engine near the file's -wal and -shm (it would take a read mark,
  // replay or checkpoint them before it notices the key is wrong). The page is read again
  // before giving up, in case a checkpoint was rewriting it.
  if (derived_now && head->first_page) {
    bool authentic = first_page_authenticates(*head->first_page, *salt, *derived);
    for (int attempt = 0; !authentic && attempt < 2; ++attempt) {
      auto again = read_head(*connection);
      authentic = again && again->first_page && again->salt == *salt &&
                  first_page_authenticates(*again->first_page, *salt, *derived);
    }
    if (!authentic) {
      OPENSSL_cleanse(derived->data(), derived->size());
      connection->close();
      return fail(Error("file is not a database")
                      .context("failed to validate encrypted database at " + path.string()));
    }
  }
  SecretText pragma;
  if (derived) {
    pragma.text = "PRAGMA key = \"x'";
    append_hex(pragma.text, derived->data(), derived->size());
    append_hex(pragma.text, salt->data(), salt->size());
    pragma.text += "'\";";
  } else {
    pragma.text = "PRAGMA key = '";
    for (char c : key) {
      pragma.text += c;
      if (c == '\'') pragma.text += '\'';
    }
    pragma.text += "';";
  }
  if (auto st = connection->execute(pragma.text); !st) return tl::unexpected(st.error());

  if (auto st = validate(*connection); !st) {
    connection->close();
    return fail(
        std::move(st.error()).context("failed to validate encrypted database at " + path.string()));
  }
  if (derived_now) key_cache().store(*salt, key, *derived);
  if (derived) OPENSSL_cleanse(derived->data(), derived->size());

  // A commit is on disk when it returns, also in WAL mode (synchronous FULL syncs the log at
  // every commit; NORMAL would leave the last commits to the next checkpoint). The log a
  // checkpoint has reset is cut back to a bounded size.
  if (auto st = connection->execute(fmt::format(
          "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; PRAGMA journal_size_limit = {};",
          kWalSizeLimitBytes));
      !st) {
    return tl::unexpected(st.error());
  }
  if (auto st = connection->set_log_checkpoint(kWalCheckpointPages); !st) {
    return tl::unexpected(st.error());
  }
  return connection;
}

Result<Connection> open_encrypted_database(std::string_view key, const fs::path& path) {
  return borrow_connection(path, key);
}

Result<WorkspaceDatabase> open_workspace_database(const StoragePaths& paths) {
  fs::path db_path;
  {
    auto guard = paths.active_workspace->lock();
    if (!guard) return tl::unexpected(guard.error());
    if (!guard->value()) return fail(kNoActiveWorkspaceMessage);
    db_path = guard->value()->db_path;
  }
  return open_encrypted_database(*paths.db_key, db_path);
}

Result<Connection*> WorkspaceAccess::connection() {
  if (lent_ != nullptr) return lent_;
  if (!own_.is_open()) {
    auto db = open_workspace_database(*paths_);
    if (!db) return tl::unexpected(std::move(db.error()));
    own_ = std::move(*db);
  }
  return &own_;
}

}  // namespace signalyard::storage
