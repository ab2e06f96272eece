// Opening keyed, validated connections to the encrypted databases.
//
// Every database is an SQLCipher 4 file keyed with the installation's database key as pass
// phrase and left at SQLCipher's default settings. Deriving the key from the pass phrase costs
// a full PBKDF2 run, so the derived key is kept per (pass phrase, file salt) for the life of
// the process and later connections are keyed with it directly; a new file is created with the
// pass phrase. Each operation has a connection of its own for as long as it runs, borrowed from
// the pool of kept connections (connection_pool.h) and given back when it is dropped.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "storage/sqlite.h"
#include "storage/storage_paths.h"

namespace signalyard::storage {

// One connection to the active workspace database, owned by the operation that opened it.
using WorkspaceDatabase = Connection;

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr const char* kNoActiveWorkspaceMessage =
    "当前 Brain 账号工作区未初始化，请先完成 Brain 登录";

// Opens `path` (creating an empty file when missing), sets the busy time-out, keys it with
// `key`, validates it with "SELECT COUNT(1) FROM sqlite_master", switches foreign keys on,
// sets synchronous FULL (every commit on disk when it returns) and the log checkpoint
// (Connection::set_log_checkpoint with kWalCheckpointPages). A new connection, never kept.
// Errors: "failed to open database at {path}", "failed to validate encrypted database at
// {path}" (wrong key, damaged or foreign file), each with the engine's message as cause.
// A failed open leaves the file and its side files untouched.
common::Result<Connection> open_keyed_connection(const std::filesystem::path& path,
                                                 std::string_view key);

// The same connection, borrowed from the pool: a kept one of this file and key, else a new one.
// The entry point for the bootstrap database and the activation.
common::Result<Connection> open_encrypted_database(std::string_view key,
                                                   const std::filesystem::path& path);

// Borrows a connection to the database named by the active-workspace slot. The slot's lock is
// held only while the path is copied. Errors: "failed to lock active workspace",
// kNoActiveWorkspaceMessage, or those of open_encrypted_database.
common::Result<WorkspaceDatabase> open_workspace_database(const StoragePaths& paths);

// Where one workspace operation gets its connection: by default one of its own, borrowed on the
// active workspace when first asked for and given back when the access ends (operations take
// it by value, so with their call); or one lent by a caller that runs several operations in a
// row (a run loop lends its own), which it keeps. A lent connection must be idle: no open
// transaction and no statement still stepping.
//
//   common::Status write_something(WorkspaceAccess workspace, ...) {
//     auto db = workspace.connection();
//     if (!db) return tl::unexpected(db.error());
//     ... (*db)->prepare(...) ...
//   }
//   write_something(paths, ...);   // its own connection
//   write_something(lent_db, ...); // the caller's
class WorkspaceAccess {
 public:
  WorkspaceAccess(const StoragePaths& paths) : paths_(&paths) {}  // NOLINT: implicit on purpose
  WorkspaceAccess(Connection& lent) : lent_(&lent) {}             // NOLINT: implicit on purpose
  WorkspaceAccess(WorkspaceAccess&&) = default;
  WorkspaceAccess& operator=(WorkspaceAccess&&) = delete;

  // The lent connection, or the access's own (opened on the first call).
  // Errors: those of open_workspace_database.
  common::Result<Connection*> connection();

 private:
  const StoragePaths* paths_ = nullptr;
  Connection* lent_ = nullptr;
  Connection own_;
};

// Fails unless the linked library is SQLCipher ("PRAGMA cipher_version" returns a row): a plain
// SQLite would ignore the key and write unencrypted files. Checked on every open as well.
common::Status check_sqlcipher_linked();

}  // namespace signalyard::storage
