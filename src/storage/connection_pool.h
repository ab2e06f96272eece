// Keyed connections kept open between operations, a few per database file and key.
//
// A new keyed connection pays for its schema on its first read (every page of sqlite_master
// decrypted and authenticated: about 1.2 ms for the workspace), and the close of the last
// connection to a file checkpoints the write-ahead log and deletes it (about six fdatasyncs).
// So the connections operations are done with are kept here and lent again. Every operation
// still has a connection of its own for as long as it runs; open_encrypted_database and
// open_workspace_database borrow through this pool, so callers only use those:
//
//   auto db = storage::open_workspace_database(paths);  // borrowed, or opened when none is kept
//   if (!db) return tl::unexpected(std::move(db.error()));
//   auto stmt = db->prepare("...");
//   ...
//   // db goes back when it leaves scope: kept when clean, closed otherwise
//
// Clean means no open transaction and no statement left (every Statement of it destroyed; the
// idle statements Connection::prepare_cached keeps stay with it); a connection given back
// otherwise is closed, which rolls back what it left open. Coming back,
// its commit, rollback and update hooks are cleared, and one whose page cache grew beyond the
// default (a bulk writer's larger cache_size) is closed. A borrower that changes any other
// setting of the connection (a pragma, the busy handler) restores it or calls close().
//
// A kept connection is lent only for the same path and key, and only while the file at that
// path is the one it was opened on (same device and inode: a kept connection holds the file
// open, so its inode can't be reused by a new file meanwhile); a deleted or replaced file
// makes the pool drop that file's connections.
//
// The write-ahead log is no longer removed at each close; a checkpoint after any commit that
// leaves kWalCheckpointPages or more in it (by the committing connection, waiting briefly for
// readers: Connection::set_log_checkpoint) copies it back so that the next write starts it
// over, and a connection that resets the log truncates it to kWalSizeLimitBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "storage/sqlite.h"

namespace signalyard::storage {

// Connections kept per file and key; more given back at once are closed.
inline constexpr std::size_t kKeptConnectionsPerFile = 8;
// Files with kept connections; borrowing from another one drops those of the file used least
// recently.
inline constexpr std::size_t kKeptFiles = 4;
// The log size, in pages, that a commit checkpoints (SQLite's automatic checkpoint's default).
inline constexpr int kWalCheckpointPages = 1000;
// The size a reset write-ahead log is cut back to (PRAGMA journal_size_limit).
inline constexpr std::int64_t kWalSizeLimitBytes = 8 * 1024 * 1024;

// A kept connection to `path` opened with `key`, or a new one from open_keyed_connection when
// none is kept (or the file changed). The result goes back to the pool when released.
// Errors: those of open_keyed_connection.
common::Result<Connection> borrow_connection(const std::filesystem::path& path,
                                             std::string_view key);

// Closes every kept connection; borrowed ones are closed when given back. Run on workspace
// switch and at exit, so the last close of each file checkpoints and removes its log.
void empty_connection_pool();

// What the pool did since the process started (tests and benchmarks).
struct ConnectionPoolStats {
  std::size_t kept = 0;      // connections kept right now
  std::uint64_t opened = 0;  // new connections opened for borrowers
  std::uint64_t reused = 0;  // kept connections lent again
};
ConnectionPoolStats connection_pool_stats();

}  // namespace signalyard::storage
