// The stage-1 pool build, one run each, with the fields fed from memory:
//   (a) the generator alone over 500 MATRIX fields;
//   (b) the whole build (version check, count, generation, hashing, one-transaction write)
//       into a real encrypted workspace;
//   (c) the same rows inserted bare: one connection, the same cache, one prepared statement,
//       one transaction.
// Targets: b / (a + c) <= 2; b at 1,000 fields <= 2.5 x b at 500; rewriting a 110,000-row pool
// in which every row changed, and the generator-version delete of one, each hold the write lock
// under 2.5 s (half of the 5 s that other writers wait), as another writer waiting for it sees
// it (support/lock_probe.h; "figure flow.rewrite_longest_lock_ms", "figure
// flow.version_delete_longest_lock_ms"). The changed rewrite is also printed against its floor,
// a bare insert of the same rows into an empty workspace ("figure
// flow.rewrite_over_bare_insert"), and a rewrite of an unchanged pool (rows only re-timed) beside
// it. Run it on two cores as the targets mean: taskset -c 0,1 build/release/bench/...

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_service/pools/expression_pool.h"
#include "app_service/step1/default_generator.h"
#include "app_service/step1/expression_pool.h"
#include "common/expression_hash.h"
#include "common/time.h"
#include "storage/database.h"
#include "support/bench_support.h"
#include "support/bench_workspace.h"
#include "support/disk_probe.h"
#include "support/lock_probe.h"

namespace {
using signalyard::bench::BenchFolder;
using signalyard::bench::create_workspace_file;
using signalyard::bench::kKey;
using signalyard::bench::must;
namespace fs = std::filesystem;
namespace storage = signalyard::storage;
namespace app_service = signalyard::app_service;
namespace step1 = signalyard::app_service::step1;
namespace client = signalyard::wqb::client;
using Clock = std::chrono::steady_clock;

template <class F>
double ms(F&& once) {
  const auto start = Clock::now();
  once();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<client::DataFieldDto> matrix_fields(std::size_t n) {
  std::vector<client::DataFieldDto> fields(n);
  for (std::size_t i = 0; i < n; ++i) {
    fields[i].id = fmt::format("fnd6_field_{:04}", i);
    fields[i].type = "MATRIX";
  }
  return fields;
}

// The rows inserted bare into the active workspace of `paths`: one connection with the pool
// writers' cache, one prepared statement, one transaction.
void insert_bare(const storage::StoragePaths& paths, std::string_view scope,
                 const std::vector<app_service::ExpressionPoolRow>& rows) {
  auto db = must(storage::open_workspace_database(paths));
  must(app_service::use_pool_write_cache(db));
  auto tx = must(storage::Transaction::begin(db));
  auto insert = must(
      db.prepare("INSERT INTO expressions (expression_id, scope_hash, strategy_id, dataset_id, "
                 "expression, expression_hash, sequence_no, decay, created_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  const std::string now = signalyard::common::now_rfc3339();
  for (const auto& row : rows) {
    must(insert.reset());
    must(insert.bind_all(app_service::pool_expression_id(scope, row.sequence_no), scope,
                         "step1_default", scope, row.expression, row.expression_hash,
                         row.sequence_no, row.decay, now));
    must(insert.run());
  }
  must(tx.commit());
}

// A fresh workspace in `dir` named `user`, active in `paths`.
storage::StoragePaths workspace(const fs::path& dir, const std::string& user) {
  auto paths = storage::make_storage_paths(dir, kKey);
  const auto db_path = create_workspace_file(dir, user);
  auto slot = must(paths.active_workspace->lock());
  slot.replace({user, db_path});
  return paths;
}

step1::PreparedStep1Pool build(const storage::StoragePaths& paths,
                               const std::vector<client::DataFieldDto>& fields) {
  step1::Step1BuildOptions options;
  options.fetch_fields = [&](const client::DataFieldSelection&,
                             const client::DataFieldPageObserver&) {
    return signalyard::common::Result<std::vector<client::DataFieldDto>>(fields);
  };
  app_service::Step1FlowRequest request;
  request.strategy_id = "step1_default";
  request.dataset_id = "fundamental6";
  request.region = "USA";
  request.universe = "TOP3000";
  request.instrument_type = "EQUITY";
  request.neutralization = "SUBINDUSTRY";
  request.max_run = 100;
  return must(step1::build_step1_expression_pool(step1::new_step1_pool_context({}, paths), request,
                                                 std::nullopt, options));
}

}  // namespace

int main() {
  const BenchFolder folder("stage-flow");
  const fs::path& dir = folder.path();

  const auto fields500 = matrix_fields(signalyard::bench::sized(500, 8));
  std::vector<step1::GeneratorFieldInput> inputs;
  for (const auto& f : fields500) inputs.push_back({f.id, f.type});
  step1::Step1GeneratorInput input{inputs, app_service::default_step1_generator_config()};

  std::size_t expressions = 0;
  const double a = ms([&] {
    expressions = must(step1::step1_default_generator().generate(input)).expressions.size();
  });

  // (b) at 500 and at 1,000 fields, and (c), in turns three times each (once in the smoke run),
  // each into a workspace of its own; the fastest of each (a shared machine's load comes in
  // bursts).
  const auto fields1000 = matrix_fields(signalyard::bench::sized(1000, 16));
  std::uint64_t expressions1000 = 0;
  double b = 0;
  double c = 0;
  double b1000 = 0;
  for (int round = 0; round < signalyard::bench::sized(3, 1); ++round) {
    auto build_paths = workspace(dir, fmt::format("build500-{}", round));
    const double b_round = ms([&] { build(build_paths, fields500); });
    // (c): the rows of (b), inserted bare.
    auto rows_paths = workspace(dir, fmt::format("bare-{}", round));
    const auto pool = must(app_service::load_expression_pool(build_paths, "fundamental6"));
    const double c_round = ms([&] { insert_bare(rows_paths, "fundamental6", pool); });
    auto build1000_paths = workspace(dir, fmt::format("build1000-{}", round));
    const double b1000_round =
        ms([&] { expressions1000 = build(build1000_paths, fields1000).total_expression_count; });
    b = round == 0 ? b_round : std::min(b, b_round);
    c = round == 0 ? c_round : std::min(c, c_round);
    b1000 = round == 0 ? b1000_round : std::min(b1000, b1000_round);
  }

  // Write-lock holders: a pool rewritten, and the version-change delete of that pool. Two pools
  // of the same numbers in which every row differs (text, hash and decay); each rewrite writes
  // the other one, so that every row changes.
  const auto pool_rows = [](std::uint64_t window, std::int32_t decay) {
    std::vector<app_service::ExpressionPoolRow> rows;
    for (std::uint64_t i = 1; i <= signalyard::bench::sized<std::uint64_t>(110'000, 200); ++i) {
      std::string e = fmt::format(
          "ts_rank(winsorize(ts_backfill(fnd6_field_{:06}, {}), std=4), 22)", i, window);
      rows.push_back({e, signalyard::common::compute_expression_hash(e), i, decay});
    }
    return rows;
  };
  const std::vector<std::vector<app_service::ExpressionPoolRow>> pools = {pool_rows(120, 5),
                                                                          pool_rows(250, 6)};
  const auto& big = pools[0];
  auto lock_paths = workspace(dir, "lock");
  must(app_service::replace_expression_pool(lock_paths, "fundamental6", "step1_default",
                                            "fundamental6", big));
  const auto rewrite_with = [&](const std::vector<app_service::ExpressionPoolRow>& rows,
                                double& lock_ms) {
    signalyard::bench::LockProbe probe(lock_paths);
    const double t = ms([&] {
      must(app_service::replace_expression_pool(lock_paths, "fundamental6", "step1_default",
                                                "fundamental6", rows));
    });
    lock_ms = probe.stop();
    return t;
  };
  // Against its floor, the same rows inserted bare into an empty workspace, taken in turns
  // three times each (once in the smoke run; the disk's flushes vary a lot on a shared machine)
  // with the same pool written again unchanged (its rows only re-timed); the fastest of each,
  // and the longest lock hold of the changed rewrites.
  double rewrite = 0;
  double bare = 0;
  double rewrite_unchanged = 0;
  double rewrite_lock = 0;
  double unchanged_lock = 0;
  for (int round = 0; round < signalyard::bench::sized(3, 1); ++round) {
    double lock_ms = 0;
    const auto& rows = pools[static_cast<std::size_t>(round + 1) % 2];
    const double r = rewrite_with(rows, lock_ms);
    rewrite_lock = std::max(rewrite_lock, lock_ms);
    const double u = rewrite_with(rows, lock_ms);
    unchanged_lock = std::max(unchanged_lock, lock_ms);
    auto bare_paths = workspace(dir, fmt::format("bare110k-{}", round));
    const double f = ms([&] { insert_bare(bare_paths, "fundamental6", rows); });
    rewrite = round == 0 ? r : std::min(rewrite, r);
    rewrite_unchanged = round == 0 ? u : std::min(rewrite_unchanged, u);
    bare = round == 0 ? f : std::min(bare, f);
  }
  {
    auto db = must(storage::open_workspace_database(lock_paths));
    must(
        db.execute("INSERT INTO app_meta(key, value) VALUES "
                   "('step1_expression_generator_version', 'old') "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  }
  std::uint64_t deleted = 0;
  double delete_lock = 0;
  double version_delete = 0;
  {
    signalyard::bench::LockProbe probe(lock_paths);
    version_delete = ms([&] { deleted = must(step1::ensure_step1_generator_version(lock_paths)); });
    delete_lock = probe.stop();
  }
  const double fsync = signalyard::bench::fsync_ms(dir);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;

  std::printf("expressions at 500 MATRIX fields: %zu\n", expressions);
  std::printf("(a) generator alone:              %8.1f ms\n", a);
  std::printf("(b) whole stage-1 build:          %8.1f ms\n", b);
  std::printf("(c) bare insert of the rows:      %8.1f ms\n", c);
  std::printf("b / (a + c):                      %8.2f (target <= 2)\n", b / (a + c));
  std::printf("b at 1,000 fields (%llu expressions): %.1f ms, %.2f x b (target <= 2.5)\n",
              static_cast<unsigned long long>(expressions1000), b1000, b1000 / b);
  std::printf(
      "rewrite of a changed 110,000-row pool: fastest %.1f ms, longest lock %.1f ms "
      "(target < 2500)\n",
      rewrite, rewrite_lock);
  std::printf("bare insert of the same rows:     %8.1f ms; rewrite / bare %.2f\n", bare,
              rewrite / bare);
  std::printf("rewrite of an unchanged pool:     %8.1f ms, longest lock %.1f ms; / bare %.2f\n",
              rewrite_unchanged, unchanged_lock, rewrite_unchanged / bare);
  std::printf("version-change delete (%llu rows): %7.1f ms, longest lock %.1f ms (target < 2500)\n",
              static_cast<unsigned long long>(deleted), version_delete, delete_lock);
  std::printf("fsync (4 KiB write + fdatasync, median of 21): %.3f ms; load average %.1f\n", fsync,
              load[0]);

  std::printf("figure flow.rewrite_longest_lock_ms %.1f\n", rewrite_lock);
  std::printf("figure flow.version_delete_longest_lock_ms %.1f\n", delete_lock);
  std::printf("figure flow.rewrite_over_bare_insert %.3f\n", rewrite / bare);
  std::printf("figure flow.unchanged_rewrite_over_bare_insert %.3f\n", rewrite_unchanged / bare);
  std::printf("figure flow.build_over_generator_and_bare_insert %.3f\n", b / (a + c));

  const bool ok = b / (a + c) <= 2 && b1000 / b <= 2.5 && rewrite_lock < 2500 &&
                  delete_lock < 2500 && rewrite_unchanged / bare <= 1.2;
  return signalyard::bench::exit_status(ok);
}
