// The stage-1 pool build, one run each, with the fields fed from memory:
//   (a) the generator alone over 500 MATRIX fields;
//   (b) the whole build (version check, count, generation, hashing, one-transaction write)
//       into a real encrypted workspace;
//   (c) the same rows inserted bare: one connection, the same cache, one prepared statement,
//       one transaction.
// Targets: b / (a + c) <= 2; b at 1,000 fields <= 2.5 x b at 500; rewriting a 110,000-row pool
// and the generator-version delete of one each hold the write lock under 2.5 s (half of the
// 5 s that other writers wait); the rewrite of the same rows takes at most 1.2 x a bare insert
// of them into an empty workspace (printed as "figure flow.rewrite_over_bare_insert <ratio>").
// A rewrite in which every row changed is printed next to it (each row replaced).

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

  auto build_paths = workspace(dir, "build500");
  const double b = ms([&] { build(build_paths, fields500); });

  // (c): the rows of (b), inserted bare.
  auto rows_paths = workspace(dir, "bare");
  const auto pool = must(app_service::load_expression_pool(build_paths, "fundamental6"));
  const double c = ms([&] { insert_bare(rows_paths, "fundamental6", pool); });

  auto build1000_paths = workspace(dir, "build1000");
  const auto fields1000 = matrix_fields(signalyard::bench::sized(1000, 16));
  std::uint64_t expressions1000 = 0;
  const double b1000 =
      ms([&] { expressions1000 = build(build1000_paths, fields1000).total_expression_count; });

  // Write-lock holders: a pool rewritten in place (its transaction holds the lock from its
  // first DELETE to commit), and the version-change delete of that pool.
  std::vector<app_service::ExpressionPoolRow> big;
  for (std::uint64_t i = 1; i <= signalyard::bench::sized<std::uint64_t>(110'000, 200); ++i) {
    std::string e =
        fmt::format("ts_rank(winsorize(ts_backfill(fnd6_field_{:06}, 120), std=4), 22)", i);
    big.push_back({e, signalyard::common::compute_expression_hash(e), i, 5});
  }
  auto lock_paths = workspace(dir, "lock");
  must(app_service::replace_expression_pool(lock_paths, "fundamental6", "step1_default",
                                            "fundamental6", big));
  // Against its floor, the same rows inserted bare into an empty workspace, taken in turns
  // three times each (once in the smoke run; the disk's flushes vary a lot on a shared machine);
  // the fastest of each.
  double rewrite = 0;
  double bare = 0;
  for (int round = 0; round < signalyard::bench::sized(3, 1); ++round) {
    const double r = ms([&] {
      must(app_service::replace_expression_pool(lock_paths, "fundamental6", "step1_default",
                                                "fundamental6", big));
    });
    auto bare_paths = workspace(dir, fmt::format("bare110k-{}", round));
    const double f = ms([&] { insert_bare(bare_paths, "fundamental6", big); });
    rewrite = round == 0 ? r : std::min(rewrite, r);
    bare = round == 0 ? f : std::min(bare, f);
  }
  // The same pool with every row changed (another decay): no row keeps its place, each is
  // replaced.
  auto changed = big;
  for (auto& row : changed) row.decay = 6;
  const double rewrite_changed = ms([&] {
    must(app_service::replace_expression_pool(lock_paths, "fundamental6", "step1_default",
                                              "fundamental6", changed));
  });
  {
    auto db = must(storage::open_workspace_database(lock_paths));
    must(
        db.execute("INSERT INTO app_meta(key, value) VALUES "
                   "('step1_expression_generator_version', 'old') "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  }
  std::uint64_t deleted = 0;
  const double version_delete =
      ms([&] { deleted = must(step1::ensure_step1_generator_version(lock_paths)); });

  std::printf("expressions at 500 MATRIX fields: %zu\n", expressions);
  std::printf("(a) generator alone:              %8.1f ms\n", a);
  std::printf("(b) whole stage-1 build:          %8.1f ms\n", b);
  std::printf("(c) bare insert of the rows:      %8.1f ms\n", c);
  std::printf("b / (a + c):                      %8.2f (target <= 2)\n", b / (a + c));
  std::printf("b at 1,000 fields (%llu expressions): %.1f ms, %.2f x b (target <= 2.5)\n",
              static_cast<unsigned long long>(expressions1000), b1000, b1000 / b);
  std::printf("rewrite of a 110,000-row pool:    %8.1f ms (target < 2500)\n", rewrite);
  std::printf("bare insert of the same rows:     %8.1f ms; rewrite / bare %.2f (target <= 1.2)\n",
              bare, rewrite / bare);
  std::printf("rewrite with every row changed:   %8.1f ms; / bare %.2f\n", rewrite_changed,
              rewrite_changed / bare);
  std::printf("version-change delete (%llu rows): %7.1f ms (target < 2500)\n",
              static_cast<unsigned long long>(deleted), version_delete);

  std::printf("figure flow.rewrite_over_bare_insert %.3f\n", rewrite / bare);

  const bool ok = b / (a + c) <= 2 && b1000 / b <= 2.5 && rewrite < 2500 && version_delete < 2500 &&
                  rewrite / bare <= 1.2;
  return signalyard::bench::exit_status(ok);
}
