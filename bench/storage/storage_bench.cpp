// The cost of one workspace operation as every operation does it: a connection borrowed from
// the pool and one one-row read, against a plain pass-phrase open that runs SQLCipher's full
// key derivation each time (target: at most 1/2000 of it). Beside it, in the same run:
// - the floor of a new connection: a raw-key open (the key derived once) and the same read;
// - this disk's fsync time (a 4 KiB write and fdatasync in the benchmark's folder), which
//   every write figure depends on, next to a pooled one-row write.
//
//   ./build/release/bench/storage/bench_storage

#include <cstdio>
#include <string>

#include "storage/connection_pool.h"
#include "storage/database.h"
#include "storage/sqlite.h"
#include "support/bench_support.h"
#include "support/bench_workspace.h"
#include "support/disk_probe.h"

namespace {
using signalyard::bench::BenchWorkspace;
using signalyard::bench::die;
using signalyard::bench::kKey;
using signalyard::bench::median_ms;
using signalyard::bench::must;
namespace storage = signalyard::storage;

constexpr double kTarget = 1.0 / 2000;

void read_one_row(storage::Connection& db) {
  auto stmt = must(db.prepare("SELECT value FROM app_meta WHERE key = ?1"));
  must(stmt.bind_all("bench"));
  if (!must(stmt.step())) die("the row is missing");
}

}  // namespace

int main() {
  const BenchWorkspace ws("storage", "bench");
  const auto& paths = ws.paths;
  {
    auto db = must(storage::open_encrypted_database(kKey, ws.db_path));
    must(db.execute("INSERT INTO app_meta VALUES ('bench', 'value')"));
  }
  must(paths.active_workspace->lock()).replace({"bench", ws.db_path});

  // SQLCipher's own pass-phrase open: key pragma plus the validating read.
  const double pass_phrase = median_ms(9, [&] {
    auto db = must(storage::Connection::open(ws.db_path));
    must(db.execute(std::string("PRAGMA key = '") + kKey + "';"));
    must(db.execute("SELECT COUNT(1) FROM sqlite_master;"));
  });

  // The floor of a new connection: the key derived once, every open keyed with it directly.
  const double raw_key = median_ms(101, [&] {
    auto db = must(storage::open_keyed_connection(ws.db_path, kKey));
    read_one_row(db);
  });

  // Ours, as a workspace operation does it: a borrowed connection and the same read.
  const double ours = median_ms(4001, [&] {
    auto db = must(storage::open_workspace_database(paths));
    read_one_row(db);
  });

  const double fsync = signalyard::bench::fsync_ms(ws.dir);
  const double fsync_append = signalyard::bench::fsync_ms(ws.dir, true);
  int written = 0;
  const double write = median_ms(51, [&] {
    auto db = must(storage::open_workspace_database(paths));
    auto stmt = must(db.prepare("UPDATE app_meta SET value = ?1 WHERE key = 'bench'"));
    must(stmt.bind_all(std::to_string(++written)));  // a changed row: one page to commit
    must(stmt.run());
  });

  const auto pool = storage::connection_pool_stats();
  const double ratio = ours / pass_phrase;
  std::printf("pass-phrase open + read (median of 9):      %9.4f ms\n", pass_phrase);
  std::printf("raw-key open + one-row read (median of 101): %9.4f ms (floor of a new connection)\n",
              raw_key);
  std::printf("workspace operation, one-row read (median of 4001): %9.4f ms\n", ours);
  std::printf("fsync (4 KiB write + fdatasync, median of 21): %9.4f ms, appending: %.4f ms\n",
              fsync, fsync_append);
  std::printf("workspace operation, one-row write (median of 51): %9.4f ms\n", write);
  std::printf("pool: %llu opened, %llu reused\n", static_cast<unsigned long long>(pool.opened),
              static_cast<unsigned long long>(pool.reused));
  std::printf("ratio: 1/%.0f (target 1/%.0f): %s\n", 1.0 / ratio, 1.0 / kTarget,
              ratio <= kTarget ? "ok" : "TOO SLOW");
  std::printf("figure storage.op_over_passphrase_open %.6f\n", ratio);
  std::printf("figure storage.fsync_ms %.4f\n", fsync);
  std::printf("figure storage.write_over_fsync %.3f\n", write / fsync);
  std::printf("figure storage.read_over_raw_key_open %.4f\n", ours / raw_key);
  return signalyard::bench::exit_status(ratio <= kTarget);
}
