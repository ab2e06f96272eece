/*
 * Builds the expression pool of a seed stage: seed alphas are selected by SQL and hashed into a
 * scope key, then the pool stored under that key is loaded or a new one is generated, numbered and
 * stored. Both stages run through one template, build_seed_pool, and a SeedStage constant supplies
 * the tag suffixes, key prefix and texts that differ. The SeedFilter made from the request feeds
 * both the query and the key. The fingerprint depends on seed order, so the query's sort order is
 * part of the reuse scheme.
 */
#include "app_service/pools/seed_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "app_service/library/unicode_case.h"
#include "common/expression_hash.h"
#include "common/json/writer.h"
#include "common/unicode.h"
#include "storage/database.h"
#include "storage/row_table.h"
#include "wqb/client/discovery.h"

namespace signalyard::app_service {
namespace {

// A decay outside the 32-bit range fails the read.
const storage::RowTable<GeneratorSeed> kSeedColumns{{"alpha_id", &GeneratorSeed::alpha_id},
                                                    {"expression", &GeneratorSeed::expression},
                                                    {"decay", &GeneratorSeed::decay},
                                                    {"tag", &GeneratorSeed::tag}};

using storage::StoragePaths;

// What tells the two seed stages apart.
struct SeedStage {
  std::string_view key_prefix;    // "step2"
  std::string_view tag_a_suffix;  // "1step"
  std::string_view tag_b_suffix;  // "step1"
  std::string_view filter_phase;
  std::string_view filter_detail;
  std::string_view no_seed_text;
  // This text and the next two are format strings used through fmt::runtime, so their placeholders
  // are not checked at compile time. Each gets one argument; a second {} would throw
  // fmt::format_error while a pool is built.
  std::string_view reuse_detail;     // {} seeds
  std::string_view generate_detail;  // {} seeds
  std::string_view write_detail;     // {} expressions
};

// The initializers are positional and all of one type, so two swapped texts would still compile;
// keep them in the order of the SeedStage fields.
constexpr SeedStage kStep2{
    "step2",
    "1step",
    "step1",
    "正在筛选 step1 种子",
    "正在从本地一阶段 Alpha 中筛选可用种子",
    "当前筛选条件下未找到可用于 step2 的 step1 alpha 表达式",
    "已找到 {} 个 step1 种子，直接复用 step2 表达式池",
    "已筛出 {} 个 step1 种子，正在生成二阶段表达式",
    "已生成 {} 条二阶段表达式，正在写入本地表达式池",
};

constexpr SeedStage kStep3{
    "step3",
    "2step",
    "step2",
    "正在筛选 step2 种子",
    "正在从本地二阶段 Alpha 中筛选可用种子",
    "当前筛选条件下未找到可用于 step3 的 step2 alpha 表达式",
    "已找到 {} 个 step2 种子，直接复用 step3 表达式池",
    "已筛出 {} 个 step2 种子，正在生成三阶段表达式",
    "已生成 {} 条三阶段表达式，正在写入本地表达式池",
};

template <class Q>
SeedFilter build_seed_filter(const SeedStage& stage, const SeedFlowRequest<Q>& request) {
  const SeedQuery& query = request.seed_query;
  SeedFilter f;
  f.dataset_id = wqb::client::normalize_dataset_id(request.dataset_id);
  // Needs f.dataset_id from the line above. In stage 2, normalized id ds1 and region USA give
  // ds1_usa_1step here and ds1_USA_step1 below; an alpha with either tag qualifies.
  f.tag_a =
      fmt::format("{}_{}_{}", f.dataset_id, unicode_lower(request.region), stage.tag_a_suffix);
  f.tag_b =
      fmt::format("{}_{}_{}", f.dataset_id, unicode_upper(request.region), stage.tag_b_suffix);
  f.region = request.region;
  f.universe = request.universe;
  f.delay = request.delay;
  f.instrument_type = request.instrument_type;
  f.status = query.status;
  f.date_created_gte = query.date_created_gte;
  f.date_created_lt = query.date_created_lt;
  f.sharpe_threshold = query.sharpe_threshold;
  f.fitness_threshold = query.fitness_threshold;
  f.min_long_count = query.min_long_count;
  f.min_short_count = query.min_short_count;
  return f;
}

// "{prefix}:{dataset}:{region}:{universe}:{delay}:{instrument type}:{sharpe}:{fitness}:
// {min long}:{min short}:{date gte}:{date lt}", then ":" and the suffix (the seed fingerprint)
// when one is given; without it, the base key whose older pools a new seed set prunes.
// Thresholds in the query-float form (1.0 is "1"); an absent date is "none", a present one
// is written untrimmed.
template <class Q>
std::string build_scope_key(const SeedStage& stage, const SeedFlowRequest<Q>& request,
                            const SeedFilter& filter, std::optional<std::string_view> suffix) {
  // Stage 3 with normalized id ds1, USA, TOP3000, delay 1, EQUITY, both thresholds 1.0, both
  // minimum counts 100 and no dates gives step3:ds1:USA:TOP3000:1:EQUITY:1:1:100:100:none:none.
  // The suffix is only appended, so the base key stays a prefix of the full key.
  std::string key =
      fmt::format("{}:{}:{}:{}:{}:{}:{}:{}:{}:{}:{}:{}", stage.key_prefix, filter.dataset_id,
                  request.region, request.universe, request.delay, request.instrument_type,
                  json::format_query_float(filter.sharpe_threshold),
                  json::format_query_float(filter.fitness_threshold), filter.min_long_count,
                  filter.min_short_count, filter.date_created_gte.value_or("none"),
                  filter.date_created_lt.value_or("none"));
  if (suffix) {
    key += ':';
    key += *suffix;
  }
  return key;
}

common::Result<std::vector<GeneratorSeed>> select_seeds(const StoragePaths& storage,
                                                        const SeedFilter& filter) {
  auto db = storage::open_workspace_database(storage);
  if (!db) return tl::unexpected(db.error());
  const SeedQuerySql query = build_seed_query(filter);
  auto stmt = db->prepare(query.sql);
  if (!stmt) return tl::unexpected(stmt.error());
  // SQLite numbers parameters from 1, and the values must follow the order of the question marks;
  // std::visit picks the bind overload for the type held.
  int index = 1;
  for (const auto& value : query.values) {
    auto st = std::visit([&](const auto& v) { return stmt->bind(index, v); }, value);
    if (!st) return tl::unexpected(st.error());
    ++index;
  }
  std::vector<GeneratorSeed> seeds;
  auto read = storage::for_each_row(*stmt, [&](const storage::Statement& row) {
    return read_seed_alpha_row(row).map(
        [&](GeneratorSeed seed) { seeds.push_back(std::move(seed)); });
  });
  if (!read) return tl::unexpected(std::move(read.error()));
  return seeds;
}

PoolProgressPayload seed_progress(std::string_view phase, std::string detail, std::uint64_t count,
                                  std::uint64_t seeds, bool reused) {
  PoolProgressPayload p;
  p.phase = phase;
  p.detail = std::move(detail);
  p.current = count;
  p.total = count;
  p.total_seed_count = seeds;
  p.reused_expression_pool = reused;
  return p;
}

// The generator runs only when no pool is stored under the key. It receives nothing but the seeds,
// which the fingerprint in that key stands for. A failing step returns its error at once, and no
// pool is written before the generator has succeeded.
template <class Q>
common::Result<PreparedSeedPool> build_seed_pool(
    const SeedStage& stage, const SeedGenerate& generate, const StoragePaths& storage,
    const SeedFlowRequest<Q>& request, const std::optional<PoolProgressReporter>& progress) {
  PoolProgressPayload filtering;
  filtering.phase = stage.filter_phase;
  filtering.detail = std::string(stage.filter_detail);
  emit_pool_progress(progress, filtering);

  const SeedFilter filter = build_seed_filter(stage, request);
  auto seeds = select_seeds(storage, filter);
  if (!seeds) return tl::unexpected(std::move(seeds.error()));
  if (seeds->empty()) return common::fail(std::string(stage.no_seed_text));
  // Taken now because the seeds are moved into the generator further down, while later events
  // still report their number. The fingerprint has to precede that move too.
  const std::uint64_t n = seeds->size();

  const std::string scope_key =
      build_scope_key(stage, request, filter, compute_seed_fingerprint(*seeds));
  PreparedSeedPool result;
  result.run_scope =
      RunScope{request.strategy_id, filter.dataset_id,       request.region,         request.delay,
               request.universe,    request.instrument_type, request.neutralization, scope_key};
  result.simulation_template = build_seed_simulation_template(request);
  result.total_seed_count = n;

  auto stored = count_pool_expressions(storage, scope_key);
  if (!stored) return tl::unexpected(std::move(stored.error()));
  if (*stored) {
    emit_pool_progress(progress,
                       seed_progress("已复用本地表达式池",
                                     fmt::format(fmt::runtime(stage.reuse_detail), n), n, n, true));
    auto rows = load_expression_pool(storage, scope_key);
    if (!rows) return tl::unexpected(std::move(rows.error()));
    result.runnable_expressions = runnable_from_pool(std::move(*rows));
    result.total_expression_count = result.runnable_expressions.size();
    result.reused_expression_pool = true;
    return result;
  }

  emit_pool_progress(
      progress, seed_progress("正在生成表达式", fmt::format(fmt::runtime(stage.generate_detail), n),
                              n, n, false));
  auto output = generate(std::move(*seeds));
  if (!output) return tl::unexpected(std::move(output.error()));

  NumberedPool numbered = number_pool(std::move(output->expression_decays));
  // Refers into numbered, which must therefore live until the pool is written; moving
  // numbered.runnable out below leaves the rows untouched.
  const std::vector<ExpressionPoolRow>& rows = numbered.rows;
  result.runnable_expressions = std::move(numbered.runnable);
  const std::uint64_t m = rows.size();

  PoolProgressPayload writing = seed_progress(
      "正在写入表达式池", fmt::format(fmt::runtime(stage.write_detail), m), m, n, false);
  writing.total_expression_count = m;
  // With max_run 500 and 320 generated expressions this is 320; with max_run 100 it is 100.
  writing.selected_expression_count = std::min<std::uint64_t>(request.max_run, m);
  emit_pool_progress(progress, writing);

  // Storing comes before pruning: if the write fails, the function returns and the pools of
  // earlier seed sets are not pruned.
  if (auto st =
          replace_expression_pool(storage, scope_key, request.strategy_id, filter.dataset_id, rows);
      !st) {
    return tl::unexpected(std::move(st.error()));
  }
  // Without the fingerprint the key covers every seed set of these settings. The new pool falls
  // under it as well, so its full key is passed along to tell it from the stale ones.
  const std::string base_key = build_scope_key(stage, request, filter, std::nullopt);
  auto pruned = prune_stale_expression_pools(storage, request.strategy_id, filter.dataset_id,
                                             base_key, scope_key);
  if (!pruned) return tl::unexpected(std::move(pruned.error()));

  result.total_expression_count = m;
  result.reused_expression_pool = false;
  return result;
}

}  // namespace

// Text and values are built side by side: the fixed conditions hold 13 question marks for the 13
// values, and each date bound appends one of both. A new parameter needs its value at the matching
// position.
SeedQuerySql build_seed_query(const SeedFilter& filter) {
  SeedQuerySql q;
  // NULL columns are replaced before comparing, so a missing delay reads as -1 and does not match
  // delay 0 or 1. Rows with a NULL expression or decay are excluded here because
  // read_seed_alpha_row would fail on them.
  std::vector<std::string_view> conditions = {
      "tag IN (?, ?)",
      "UPPER(COALESCE(region, '')) = ?",
      "UPPER(COALESCE(universe, '')) = ?",
      "COALESCE(delay, -1) = ?",
      "UPPER(COALESCE(instrument_type, '')) = ?",
      "UPPER(COALESCE(status, '')) = ?",
      "COALESCE(is_long_count, long_count, 0) >= ?",
      "COALESCE(is_short_count, short_count, 0) >= ?",
      "((COALESCE(is_sharpe, sharpe, 0) >= ? AND COALESCE(is_fitness, fitness, 0) >= ?) OR "
      "(COALESCE(is_sharpe, sharpe, 0) <= ? AND COALESCE(is_fitness, fitness, 0) <= ?))",
      "COALESCE(expression, '') <> ''",
      "decay IS NOT NULL",
  };
  // The two negated values admit the mirror image of a good alpha. With thresholds 0.75 and 0.5,
  // sharpe -0.9 with fitness -0.6 passes, but sharpe 0.9 with fitness -0.6 does not. A missing
  // sharpe counts as 0 and fails both branches.
  q.values = {filter.tag_a,
              filter.tag_b,
              unicode_upper(filter.region),
              unicode_upper(filter.universe),
              std::int64_t{filter.delay},
              unicode_upper(filter.instrument_type),
              unicode_upper(filter.status),
              filter.min_long_count,
              filter.min_short_count,
              filter.sharpe_threshold,
              filter.fitness_threshold,
              -filter.sharpe_threshold,
              -filter.fitness_threshold};
  // An absent or blank date adds no condition. Dates compare as text, and a NULL date_created
  // counts as the empty string, which fails a lower bound but passes an upper one.
  const auto date_bound = [&](const std::optional<std::string>& date, std::string_view condition) {
    if (!date) return;
    const std::string_view trimmed = common::trim_white_space(*date);
    if (trimmed.empty()) return;
    conditions.push_back(condition);
    q.values.emplace_back(std::string(trimmed));
  };
  date_bound(filter.date_created_gte, "COALESCE(date_created, '') >= ?");
  date_bound(filter.date_created_lt, "COALESCE(date_created, '') < ?");

  q.sql = "SELECT " + kSeedColumns.select_list() + " FROM alphas WHERE ";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) q.sql += " AND ";
    q.sql += conditions[i];
  }
  // alpha_id settles the order of equal dates, so unchanged rows give the same fingerprint.
  // Without it SQLite may return ties in any order, and a stored pool could be missed.
  q.sql += " ORDER BY COALESCE(date_created, '') DESC, alpha_id DESC";
  return q;
}

common::Result<GeneratorSeed> read_seed_alpha_row(const storage::Statement& row) {
  return kSeedColumns.read(row);
}

// The byte 0xFF never occurs in UTF-8, so it marks where each string ends and neighbouring texts
// cannot run together. Changing the bytes hashed or their order changes the keys, and pools
// already stored would no longer be found.
std::string compute_seed_fingerprint(std::span<const GeneratorSeed> seeds) {
  common::SipHasher13 hasher(0, 0);
  hasher.write_u64_le(seeds.size());
  for (const auto& seed : seeds) {
    hasher.write(seed.alpha_id);
    hasher.write_byte(0xFF);
    hasher.write_u32_le(static_cast<std::uint32_t>(seed.decay));
    hasher.write(seed.expression);
    hasher.write_byte(0xFF);
  }
  // Zero padding keeps the length fixed: hash 0x1a gives seed000000000000001a.
  return fmt::format("seed{:016x}", hasher.finish());
}

common::Result<PreparedSeedPool> build_seed_expression_pool(
    const StoragePaths& storage, const Step2FlowRequest& request, const SeedGenerate& generate,
    const std::optional<PoolProgressReporter>& progress) {
  return build_seed_pool(kStep2, generate, storage, request, progress);
}

common::Result<PreparedSeedPool> build_seed_expression_pool(
    const StoragePaths& storage, const Step3FlowRequest& request, const SeedGenerate& generate,
    const std::optional<PoolProgressReporter>& progress) {
  return build_seed_pool(kStep3, generate, storage, request, progress);
}

}  // namespace signalyard::app_service
