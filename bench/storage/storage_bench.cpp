// Sets the cost of opening a workspace database the way every operation does (our opener,
// with the key derived once per file) plus a one-row read, against a plain pass-phrase open
// that runs SQLCipher's full key derivation each time. Ours must cost at most 1/100 of it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/sqlite.h"
#include "support/bench_support.h"
#include "support/bench_workspace.h"

namespace {
using signalyard::bench::BenchWorkspace;
using signalyard::bench::die;
using signalyard::bench::kKey;
using signalyard::bench::median_ms;
namespace storage = signalyard::storage;
using Clock = std::chrono::steady_clock;

}  // namespace

int main() {
  const BenchWorkspace ws("storage", "bench");
  const auto& paths = ws.paths;
  {
    auto db = storage::open_encrypted_database(kKey, ws.db_path);
    if (!db) die(db.error().full_text());
    if (auto st = db->execute("INSERT INTO app_meta VALUES ('bench', 'value')"); !st) {
      die(st.error().full_text());
    }
  }
  {
    auto slot = paths.active_workspace->lock();
    if (!slot) die(slot.error().full_text());
    slot->replace({"bench", ws.db_path});
  }

  // SQLCipher's own pass-phrase open: key pragma plus the validating read.
  const double pass_phrase = median_ms(9, [&] {
    auto db = storage::Connection::open(ws.db_path);
    if (!db) die(db.error().full_text());
    if (auto st = db->execute(std::string("PRAGMA key = '") + kKey + "';"); !st) die("key");
    if (auto st = db->execute("SELECT COUNT(1) FROM sqlite_master;"); !st) {
      die(st.error().full_text());
    }
  });

  // Ours, as a workspace operation does it: open (first call derives once), read one row.
  const double ours = median_ms(301, [&] {
    auto db = storage::open_workspace_database(paths);
    if (!db) die(db.error().full_text());
    auto stmt = db->prepare("SELECT value FROM app_meta WHERE key = ?1");
    if (!stmt || !stmt->bind_all("bench") || !stmt->step().value_or(false)) die("read failed");
  });

  const double ratio = ours / pass_phrase;
  std::printf("pass-phrase open (median of 9):          %9.3f ms\n", pass_phrase);
  std::printf("our open + one-row read (median of 301): %9.3f ms\n", ours);
  std::printf("ratio: 1/%.0f (limit 1/100): %s\n", 1.0 / ratio, ratio <= 0.01 ? "ok" : "TOO SLOW");
  return signalyard::bench::exit_status(ratio <= 0.01);
}
