#include "storage/connection_pool.h"

#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/database.h"

namespace signalyard::storage {
namespace fs = std::filesystem;
using common::Result;

namespace {

// A connection given back with a page cache larger than this had its cache_size raised (the
// default cache is 2000 KiB); it is closed rather than kept, with its memory.
constexpr int kKeptCacheBytesLimit = 4 * 1024 * 1024;

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The pool's name for a path and key: the path and a digest of the key, so that the pool keeps
// no copy of the key itself. Paths hold no NUL (the engine refuses them).
std::string pool_name(const fs::path& path, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::string name = path.native();
  name += '\0';
  if (EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr) == 1) {
    name.append(reinterpret_cast<const char*>(digest), size);
  } else {
    name += key;  // not reached with a working libcrypto; still one name per key
  }
  return name;
}

// Closes connections the pool let go of. The close of the last connection to a file
// checkpoints its log and deletes the -wal and -shm files by name; SQLite skips both when the
// path no longer names the file the connection has open (deleted or replaced), so the side
// files of a new file at that path are left alone.
void close_all(std::vector<sqlite3*>& handles) {
  for (sqlite3* db : handles) close_handle(db);
  handles.clear();
}

class Pool;

// The kept connections of one file and key, and the home its borrowed connections go back to.
// Its fields are guarded by the pool's mutex.
struct FilePool final : public ConnectionHome {
  FilePool(Pool& pool, FileId file_id) : owner(pool), id(file_id) {}
  void take_back(sqlite3* db, bool reusable) noexcept override;

  Pool& owner;
  const FileId id;
  std::vector<sqlite3*> kept;  // the last given back at the end (its cache is the warmest)
  bool retired = false;        // dropped from the pool: what comes back is closed
  std::uint64_t last_use = 0;
};

class Pool {
 public:
  Result<Connection> borrow(const fs::path& path, std::string_view key) {
    const std::string name = pool_name(path, key);
    const std::optional<FileId> id_before = file_id(path);
    std::vector<sqlite3*> to_close;
    {
      std::lock_guard lock(mutex_);
      auto it = files_.find(name);
      if (it != files_.end() && (!id_before || it->second->id != *id_before)) {
        retire(*it->second, to_close);  // the file was deleted or replaced
        files_.erase(it);
      } else if (it != files_.end() && !it->second->kept.empty()) {
        FilePool& file = *it->second;
        sqlite3* db = file.kept.back();
        file.kept.pop_back();
        file.last_use = ++clock_;
        ++reused_;
        return Connection::adopt(db, it->second);
      }
    }
    close_all(to_close);

    auto connection = open_keyed_connection(path, key);
    if (!connection) return connection;
    // A file replaced while it was being opened: this connection is used once and closed.
    const std::optional<FileId> id = file_id(path);
    if (!id || (id_before && *id_before != *id)) return connection;
    {
      std::lock_guard lock(mutex_);
      ++opened_;
      auto& file = files_[name];
      if (file && file->id != *id) {
        retire(*file, to_close);
        file.reset();
      }
      if (!file) file = std::make_shared<FilePool>(*this, *id);
      file->last_use = ++clock_;
      connection->set_home(file);
      evict_least_recent(to_close);
    }
    close_all(to_close);
    return connection;
  }

  void take_back(FilePool& file, sqlite3* db, bool reusable) {
    {
      std::lock_guard lock(mutex_);
      if (reusable && !file.retired && file.kept.size() < kKeptConnectionsPerFile) {
        file.kept.push_back(db);
        return;
      }
    }
    close_handle(db);
  }

  void empty() {
    std::vector<sqlite3*> to_close;
    {
      std::lock_guard lock(mutex_);
      for (auto& [_, file] : files_) retire(*file, to_close);
      files_.clear();
    }
    close_all(to_close);
  }

  ConnectionPoolStats stats() {
    std::lock_guard lock(mutex_);
    ConnectionPoolStats s;
    for (const auto& [_, file] : files_) s.kept += file->kept.size();
    s.opened = opened_;
    s.reused = reused_;
    return s;
  }

 private:
  // REQUIRES: mutex_ held. The file's kept connections move to `out`, to be closed once the
  // lock is released (the last close of a file checkpoints its log).
  static void retire(FilePool& file, std::vector<sqlite3*>& out) {
    file.retired = true;
    out.insert(out.end(), file.kept.begin(), file.kept.end());
    file.kept.clear();
  }

  // REQUIRES: mutex_ held.
  void evict_least_recent(std::vector<sqlite3*>& out) {
    while (files_.size() > kKeptFiles) {
      auto oldest = files_.begin();
      for (auto it = files_.begin(); it != files_.end(); ++it) {
        if (it->second->last_use < oldest->second->last_use) oldest = it;
      }
      retire(*oldest->second, out);
      files_.erase(oldest);
    }
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FilePool>> files_;  // guarded by mutex_
  std::uint64_t clock_ = 0;                                 // guarded by mutex_
  std::uint64_t opened_ = 0;                                // guarded by mutex_
  std::uint64_t reused_ = 0;                                // guarded by mutex_
};

void FilePool::take_back(sqlite3* db, bool reusable) noexcept {
  sqlite3_commit_hook(db, nullptr, nullptr);
  sqlite3_rollback_hook(db, nullptr, nullptr);
  sqlite3_update_hook(db, nullptr, nullptr);
  int cache_bytes = 0;
  int highest = 0;
  const bool small_cache =
      sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &cache_bytes, &highest, 0) == SQLITE_OK &&
      cache_bytes <= kKeptCacheBytesLimit;
  owner.take_back(*this, db, reusable && small_cache);
}

// Never destroyed: connections may be given back during the process's own teardown.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

}  // namespace

Result<Connection> borrow_connection(const fs::path& path, std::string_view key) {
  return pool().borrow(path, key);
}

void empty_connection_pool() { pool().empty(); }

ConnectionPoolStats connection_pool_stats() { return pool().stats(); }

}  // namespace signalyard::storage
