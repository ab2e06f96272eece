// The alpha library on an encrypted workspace of 100,000 alphas of about 2 KB, each operation
// on a connection of its own as the commands do (borrowed from the pool):
// - an initial sync: a user's first sync of 20,000 alphas into an empty library, written as the
//   full-history sync writes them (pages of 100 in listing order, oldest first, each page its
//   own transaction through the sync's page writer; platform-like random ids), next to its
//   floor, the same rows mapped beforehand and inserted bare. Target: at most 1.2 x the floor
//   ("figure alphas.sync_write_over_bare_insert"); the time per alpha is printed too;
// - one local list page (region filter, Sharpe order, offset 5000) next to one indexed read
//   by alpha_id, warm (a kept connection) and cold (the first page after an activation, which
//   empties the connection pool); the page must take at most 50 ms warm and 20 ms cold
//   (medians);
// - the dashboard and the parameter statistics next to SELECT COUNT(*) FROM alphas; each
//   should stay within 10 times the count;
// - 10,000 alphas synced into the library of 100,000 the same way, next to a bare insert of
//   10,000 rows mapped beforehand (the floor: half on a borrowed connection per page, half on
//   one kept connection with an ample cache), and upsert_alpha_row through its public call
//   (target: at most 3 ms), next to this disk's fsync time (its floor: one commit).
// Prints one line per figure and "explain:" lines with the list's query plan.
//
// `bench_alphas initial-sync [alphas]` runs the initial sync alone (for a profiler).

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app_service/library/alpha_row_store.h"
#include "app_service/library/local_alpha_query.h"
#include "app_service/stats/stats_dashboard.h"
#include "storage/connection_pool.h"
#include "storage/database.h"
#include "storage/sqlite.h"
#include "support/bench_support.h"
#include "support/bench_workspace.h"
#include "support/disk_probe.h"

namespace {
using signalyard::bench::BenchWorkspace;
using signalyard::bench::median_ms;
using signalyard::bench::must;
namespace fs = std::filesystem;
namespace storage = signalyard::storage;
namespace alphas = signalyard::app_service::alphas;
namespace stats = signalyard::app_service::stats;
namespace client = signalyard::wqb::client;
using Clock = std::chrono::steady_clock;

const int kAlphas = signalyard::bench::sized(100000, 1000);

// An alpha of about 2 KB as the platform reports one: settings, a long expression, in-sample
// figures with a list of checks, tags.
client::BrainAlpha make_alpha(int i, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> sharpe(-1.0, 3.0);
  std::uniform_real_distribution<double> turnover(0.0, 0.9);
  const char* regions[] = {"USA", "CHN", "EUR", "ASI", "GLB"};
  client::BrainAlpha a;
  a.id = fmt::format("B{:07}", i);
  a.alpha_type = "REGULAR";
  a.author = "UA00001";
  a.settings.instrument_type = "EQUITY";
  a.settings.region = regions[i % 5];
  a.settings.universe = "TOP3000";
  a.settings.delay = 1;
  a.settings.decay = i % 20;
  a.settings.neutralization = "SUBINDUSTRY";
  a.settings.truncation = 0.08;
  a.settings.language = "FASTEXPR";
  a.regular = client::AlphaRegularDto{
      fmt::format("group_neutralize(ts_rank(ts_delta(close, {}) / ts_std_dev(returns, {}), {}), "
                  "subindustry) * trade_when(volume > adv20 * {}, 1, -1) + rank(vwap - open)",
                  i % 17 + 1, i % 23 + 5, i % 31 + 2, i % 7 + 1),
      std::nullopt, 12};
  const auto day = i % 900;
  a.date_created = fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}-05:00", day / 75 + 1,
                               day % 28 + 1, i % 24, i % 60, (i / 60) % 60);
  a.name = a.id;
  a.grade = i % 3 ? "AVERAGE" : "GOOD";
  a.tags = {fmt::format("analyst{}_{}_step{}", i % 9, regions[i % 5], i % 3 + 1)};
  a.stage = "IS";
  a.status = "UNSUBMITTED";
  client::AlphaPerformanceDto is;
  is.pnl = 1234567.0;
  is.book_size = 20000000.0;
  is.long_count = 1500;
  is.short_count = 1480;
  is.turnover = turnover(rng);
  is.returns = 0.08;
  is.drawdown = 0.05;
  is.margin = 0.0006;
  is.sharpe = sharpe(rng);
  is.fitness = sharpe(rng);
  is.start_date = "2018-01-20";
  const char* checks[] = {"LOW_SHARPE",       "LOW_FITNESS",         "LOW_TURNOVER",
                          "HIGH_TURNOVER",    "CONCENTRATED_WEIGHT", "LOW_SUB_UNIVERSE_SHARPE",
                          "SELF_CORRELATION", "MATCHES_COMPETITION", "IS_LADDER_SHARPE"};
  for (const char* name : checks) {
    client::AlphaCheckDto c;
    c.name = name;
    c.result = (i + static_cast<int>(std::string(name).size())) % 11 == 0 ? "FAIL" : "PASS";
    c.limit = 1.25;
    c.value = 1.5;
    c.date = "2024-05-01";
    is.checks.push_back(c);
  }
  a.is_metrics = is;
  a.origin = "API";
  return a;
}

// Counts the commits of `db` into `commits`.
void count_commits(storage::Connection& db, int& commits) {
  sqlite3_commit_hook(
      db.handle(),
      [](void* n) {
        ++*static_cast<int*>(n);
        return 0;
      },
      &commits);
}

// The size of a database file and its write-ahead log, in MB.
double files_mb(const fs::path& db_path) {
  const fs::path wal = db_path.string() + "-wal";
  const auto bytes = fs::file_size(db_path) + (fs::exists(wal) ? fs::file_size(wal) : 0);
  return static_cast<double>(bytes) / 1e6;
}

// Writes `pages` into the library at `db_path` as the sync does: each page through the sync's
// page writer, in its own transaction. Returns the milliseconds taken and the commits made.
std::pair<double, int> write_as_the_sync(const fs::path& db_path,
                                         std::span<const std::vector<client::BrainAlpha>> pages) {
  int commits = 0;
  alphas::AlphaPageWriter writer([&] {
    auto db = storage::open_encrypted_database(signalyard::bench::kKey, db_path);
    if (db) count_commits(*db, commits);
    return db;
  });
  const auto start = Clock::now();
  for (const auto& page : pages) must(writer.write(page));
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), commits};
}

// A 7-character alpha id as the platform hands them out: letters and digits, in no order.
std::string platform_id(int i) {
  static constexpr char kDigits[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::uint64_t x = static_cast<std::uint64_t>(i) + 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  std::string id(7, '0');
  for (char& c : id) {
    c = kDigits[x % 62];
    x /= 62;
  }
  return id;
}

// The floor of a sync's write: rows mapped beforehand, inserted with the upsert's own INSERT
// part (every index and trigger of the table), one transaction per page, each page on `kept`
// or else on a connection borrowed for it. Milliseconds per row.
double insert_pages_ms_per_alpha(std::span<const std::vector<alphas::AlphaRow>> pages,
                                 const fs::path& db_path, storage::Connection* kept) {
  const std::string& upsert = alphas::upsert_alpha_sql();
  const std::string insert = upsert.substr(0, upsert.find(" ON CONFLICT"));
  std::size_t written = 0;
  const auto start = Clock::now();
  for (const auto& page : pages) {
    written += page.size();
    storage::Connection own;
    if (kept == nullptr)
      own = must(storage::open_encrypted_database(signalyard::bench::kKey, db_path));
    storage::Connection& db = kept != nullptr ? *kept : own;
    must(db.execute("BEGIN"));
    auto stmt = must(db.prepare_cached(insert));
    for (const auto& row : page) {
      must(stmt.reset());
      must(alphas::bind_alpha_row(stmt, row));
      must(stmt.run());
    }
    stmt = {};
    must(db.execute("COMMIT"));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
         static_cast<double>(std::max<std::size_t>(written, 1));
}

// The write time per alpha in milliseconds, and that of its floor.
struct PerAlpha {
  double ms = 0;
  double floor_ms = 0;
};

// A user's first sync into an empty library: `count` alphas listed oldest first, 100 to a page,
// each page written by the sync's page writer in its own transaction. Returns the write time
// per alpha and that of its floor; the listing and the platform's pauses are not part of it.
PerAlpha initial_sync_ms_per_alpha(int count) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<client::BrainAlpha>> pages(static_cast<std::size_t>((count + 99) / 100));
  const auto first = std::chrono::sys_days(std::chrono::year(2023) / 1 / 1);
  for (int i = 0; i < count; ++i) {
    auto alpha = make_alpha(i, rng);
    alpha.id = platform_id(i);
    alpha.name = alpha.id;
    alpha.date_created = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", first + std::chrono::minutes(7 * i));
    pages[static_cast<std::size_t>(i / 100)].push_back(std::move(alpha));
  }
  // Its floor: the same rows mapped beforehand (the same timestamp for all), inserted into
  // another empty library on one kept connection with the writer's page cache.
  std::vector<std::vector<alphas::AlphaRow>> rows(pages.size());
  for (std::size_t p = 0; p < pages.size(); ++p) {
    for (const auto& alpha : pages[p]) {
      rows[p].push_back(alphas::map_alpha_row(alpha, "2024-05-01T00:00:00Z"));
    }
  }
  // The sync and its floor in turns, three times each (once in the smoke run), each into a
  // library of its own; the fastest of each (a shared machine's disk and CPU come in bursts).
  double ms = 0;
  double floor_ms = 0;
  for (int round = 0; round < signalyard::bench::sized(3, 1); ++round) {
    const BenchWorkspace synced(fmt::format("alphas-initial-{}", round), "bench");
    const auto [sync_ms, commits] = write_as_the_sync(synced.db_path, pages);
    std::printf(
        "initial sync: %d alphas into an empty library, %zu pages, %d commits, %.1f ms, file "
        "and log %.1f MB (%.3f ms per alpha)\n",
        count, pages.size(), commits, sync_ms, files_mb(synced.db_path), sync_ms / count);
    const BenchWorkspace floor(fmt::format("alphas-initial-floor-{}", round), "bench");
    auto kept = must(storage::open_encrypted_database(signalyard::bench::kKey, floor.db_path));
    must(kept.execute(fmt::format("PRAGMA cache_size = -{};", alphas::kSyncPageCacheKib)));
    const double f = insert_pages_ms_per_alpha(rows, floor.db_path, &kept);
    std::printf(
        "initial sync floor: the same rows mapped beforehand, bare insert into an empty "
        "library, one kept connection: %.3f ms per alpha\n",
        f);
    ms = round == 0 ? sync_ms : std::min(ms, sync_ms);
    floor_ms = round == 0 ? f : std::min(floor_ms, f);
  }
  std::printf(
      "initial sync, fastest of each: %.3f ms per alpha, floor %.3f; %.2fx (target <= 1.2)\n",
      ms / count, floor_ms, ms / count / floor_ms);
  return {ms / count, floor_ms};
}

double count_ms(const storage::StoragePaths& paths) {
  return median_ms(5, [&] {
    auto db = must(storage::open_workspace_database(paths));
    auto stmt = must(db.prepare("SELECT COUNT(*) FROM alphas"));
    must(stmt.step());
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "initial-sync") == 0) {
    initial_sync_ms_per_alpha(argc > 2 ? std::atoi(argv[2]) : 20000);
    return 0;
  }
  // ---- initial sync ----
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("load average %.1f at the start\n", load[0]);
  const auto initial = initial_sync_ms_per_alpha(signalyard::bench::sized(20000, 100));
  std::printf("figure alphas.sync_write_ms_per_alpha %.4f\n", initial.ms);
  std::printf("figure alphas.sync_write_over_bare_insert %.3f\n", initial.ms / initial.floor_ms);

  const BenchWorkspace ws("alphas", "bench");
  const auto& paths = ws.paths;
  {
    auto slot = must(paths.active_workspace->lock());
    slot.replace({"bench", ws.db_path});
  }

  std::mt19937_64 rng(42);
  const auto fill_start = Clock::now();
  {
    auto db = must(storage::open_workspace_database(paths));
    std::vector<client::BrainAlpha> page;
    for (int i = 0; i < kAlphas; ++i) {
      page.push_back(make_alpha(i, rng));
      if (page.size() == 1000) {
        must(alphas::write_alpha_page(db, page));
        page.clear();
      }
    }
  }
  std::printf("fill: %d alphas in %.0f ms, file %.1f MB\n", kAlphas,
              std::chrono::duration<double, std::milli>(Clock::now() - fill_start).count(),
              static_cast<double>(fs::file_size(ws.db_path)) / 1e6);

  // ---- local list ----
  alphas::LocalAlphaListQuery query;
  query.region = "usa";
  query.sort_by = "sharpe";
  query.limit = 50;
  query.offset = 5000;
  std::size_t items = 0;
  const double list = median_ms(11, [&] {
    auto db = must(storage::open_workspace_database(paths));
    items = must(alphas::list_local_alphas(db, query)).items.size();
  });
  const double by_id = median_ms(11, [&] {
    auto db = must(storage::open_workspace_database(paths));
    auto stmt = must(db.prepare("SELECT * FROM alphas WHERE alpha_id = ?1"));
    must(stmt.bind_all("B0050000"));
    must(stmt.step());
  });
  // The first page after a workspace activation, which empties the pool: a new connection that
  // keys the file, loads the schema and reads every page it needs from the file once.
  // Emptying the pool closes the file's last connection, which checkpoints and removes the log:
  // that is the activation's cost, not the page's, so it stays out of the time.
  std::vector<double> colds;
  for (int i = 0; i < signalyard::bench::sized(11, 1); ++i) {
    storage::empty_connection_pool();
    const auto start = Clock::now();
    auto db = must(storage::open_workspace_database(paths));
    items = must(alphas::list_local_alphas(db, query)).items.size();
    colds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(colds.begin(), colds.end());
  const double cold = colds[colds.size() / 2];
  std::printf("list page (region usa, sharpe, offset 5000, %zu items): median %.1f ms %s\n", items,
              list, list <= 50 ? "(ok: <= 50 ms)" : "(OVER 50 ms)");
  std::printf("list page, cold (first after activation, the pool emptied): median %.1f ms %s\n",
              cold, cold <= 20 ? "(ok: <= 20 ms)" : "(OVER 20 ms)");
  std::printf("read by alpha_id: median %.2f ms; list page / read by id %.1f\n", by_id,
              list / by_id);
  std::printf("figure alphas.list_page_ms %.3f\n", list);
  std::printf("figure alphas.list_page_cold_ms %.3f\n", cold);
  std::printf("figure alphas.list_page_over_read_by_id %.3f\n", list / by_id);
  {
    auto db = must(storage::open_workspace_database(paths));
    const auto where = alphas::build_local_alpha_where(query);
    auto plan =
        must(db.prepare("EXPLAIN QUERY PLAN SELECT alpha_id FROM alphas " + where.clause + " " +
                        alphas::local_alpha_order_by(query) + " LIMIT 50 OFFSET 5000"));
    must(alphas::bind_sql_values(plan, where.values));
    while (must(plan.step())) std::printf("explain: %s\n", must(plan.text(3)).c_str());
  }

  // ---- statistics ----
  const double count = count_ms(paths);
  const double dashboard = median_ms(3, [&] {
    auto db = must(storage::open_workspace_database(paths));
    must(stats::load_stats_dashboard(db, signalyard::common::system_clock()));
  });
  const double parameters = median_ms(3, [&] {
    auto db = must(storage::open_workspace_database(paths));
    must(stats::load_parameter_performance(db));
  });
  std::printf("SELECT COUNT(*): median %.1f ms\n", count);
  // The statements that read the whole library, each timed on its own with its plan.
  for (const std::string& part :
       {std::string("SELECT COUNT(*) FROM alphas"),
        std::string("SELECT 1 FROM alphas INDEXED BY idx_alphas_unread_checks WHERE "
                    "has_failed_checks IS NULL LIMIT 1"),
        stats::dashboard_group_statement(), stats::parameter_statement()}) {
    const double ms = median_ms(3, [&] {
      auto db = must(storage::open_workspace_database(paths));
      auto stmt = must(db.prepare(part));
      while (must(stmt.step())) {
      }
    });
    std::printf("part: %.1f ms for %.60s\n", ms, part.c_str());
    auto db = must(storage::open_workspace_database(paths));
    auto plan = must(db.prepare("EXPLAIN QUERY PLAN " + part));
    while (must(plan.step())) std::printf("explain: %s\n", must(plan.text(3)).c_str());
  }
  std::printf("dashboard: median %.1f ms (%.1f x count)\n", dashboard, dashboard / count);
  std::printf("figure alphas.dashboard_over_count %.3f\n", dashboard / count);
  std::printf("figure alphas.parameters_over_count %.3f\n", parameters / count);
  std::printf("parameter statistics: median %.1f ms (%.1f x count)\n", parameters,
              parameters / count);

  // ---- sync pages and single upserts, next to this disk's fsync ----
  const double fsync = signalyard::bench::fsync_ms(ws.dir);
  std::printf("fsync (4 KiB write + fdatasync, median of 21): %.3f ms, appending: %.3f ms\n", fsync,
              signalyard::bench::fsync_ms(ws.dir, true));
  double large_floor = 0;
  {
    // The floor of the sync's write into the large library. Its cost is the table's: each
    // alpha lands in nine B-trees, most of them at a random place.
    std::vector<std::vector<alphas::AlphaRow>> pages(100);
    const int rows = signalyard::bench::sized(10000, 100);
    for (int i = 0; i < rows; ++i) {
      pages[static_cast<std::size_t>(i / 100)].push_back(
          alphas::map_alpha_row(make_alpha(kAlphas + 40000 + i, rng), "2024-05-01T00:00:00Z"));
    }
    const std::span<const std::vector<alphas::AlphaRow>> all(pages);
    large_floor = insert_pages_ms_per_alpha(all.first(50), ws.db_path, nullptr);
    std::printf("bare insert of the same kind of rows, 50 pages of 100: %.3f ms per alpha\n",
                large_floor);
    // The floor with the page cache out of the way: the other half on one connection kept from
    // page to page with a 64 MB cache (every index page stays in it).
    auto kept = must(storage::open_encrypted_database(signalyard::bench::kKey, ws.db_path));
    must(kept.execute("PRAGMA cache_size = -65536;"));
    std::printf(
        "bare insert, one kept connection with a 64 MB cache, 50 pages of 100: %.3f ms per alpha\n",
        insert_pages_ms_per_alpha(all.last(50), ws.db_path, &kept));
  }
  {
    // As the sync writes them: a page of 100 alphas in one transaction, through its page writer.
    std::vector<std::vector<client::BrainAlpha>> pages(100);
    const int rows = signalyard::bench::sized(10000, 100);
    for (int i = 0; i < rows; ++i)
      pages[static_cast<std::size_t>(i / 100)].push_back(make_alpha(kAlphas + i, rng));
    const auto [ms, commits] = write_as_the_sync(ws.db_path, pages);
    std::printf(
        "sync into the library of %d: %d alphas in pages of 100, %d commits, %.1f ms (%.3f ms "
        "per alpha)\n",
        kAlphas, rows, commits, ms, ms / rows);
    std::printf("figure alphas.sync_write_into_large_ms_per_alpha %.4f\n", ms / rows);
    std::printf("figure alphas.sync_write_into_large_over_bare_insert %.3f\n",
                ms / rows / large_floor);
  }
  {
    std::vector<client::BrainAlpha> single;
    for (int i = 0; i < 200; ++i) single.push_back(make_alpha(kAlphas + 20000 + i, rng));
    std::size_t next = 0;
    const double median =
        median_ms(200, [&] { must(alphas::upsert_alpha_row(paths, single[next++])); });
    std::printf(
        "upsert_alpha_row: median %.3f ms per alpha (200 alphas, each a public call; target <= "
        "3; its floor is one commit, one fdatasync of the log: this disk's fsync %.3f ms)\n",
        median, fsync);
    std::printf("figure alphas.upsert_ms %.4f\n", median);
    std::printf("figure alphas.upsert_over_fsync %.3f\n", median / fsync);
    std::printf("figure storage.fsync_ms %.4f\n", fsync);
  }
  const auto wal = ws.db_path.string() + "-wal";
  std::printf("write-ahead log at the end: %.1f MB\n",
              fs::exists(wal) ? static_cast<double>(fs::file_size(wal)) / 1e6 : 0.0);
  return 0;
}
