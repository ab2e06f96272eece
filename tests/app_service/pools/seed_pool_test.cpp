/*
 * Checks how alphas stored in a workspace become the seeds of an expression pool, and how that
 * pool is keyed, reused and replaced. Rows go straight into the alphas table, and then a pool
 * builder runs on the same workspace through its own request. The selection tests pass in a
 * generator that merely records the seeds it is given, while the pool tests call the stage 2 and
 * stage 3 builders and read their progress from the fixture's event sink. A row has to be inserted
 * before the build that should see it, and the sink has to be cleared between builds whose events
 * are compared separately.
 */
#include "app_service/pools/seed_pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app_service/pools/stage_flow_fixture.h"
#include "app_service/step2/default_generator.h"
#include "app_service/step2/expression_pool.h"
#include "app_service/step3/expression_pool.h"
#include "common/json/writer.h"
#include "support/recording_event_sink.h"

namespace signalyard::app_service {
namespace {

using testing::must;

// One local alpha; the defaults qualify as a stage-2 seed of analyst4/USA/TOP3000/1/EQUITY.
struct Alpha {
  // The one member without a useful default: each test names its alphas, because the id breaks
  // ties in the seed order and goes into the fingerprint.
  std::string id;
  std::string expression = "rank(close)";
  std::optional<std::int64_t> decay = 5;
  std::optional<std::string> tag = "analyst4_usa_1step";
  std::optional<std::string> region = "USA";
  std::optional<std::string> universe = "TOP3000";
  std::optional<std::int64_t> delay = 1;
  std::optional<std::string> instrument_type = "EQUITY";
  std::optional<std::string> status = "UNSUBMITTED";
  // Two pairs of figures: the is_ values are looked at first, and sharpe and fitness stand in when
  // those are NULL. Leaving the second pair empty here means that clearing an is_ value really
  // leaves the alpha without that figure.
  std::optional<double> is_sharpe = 1.5;
  std::optional<double> sharpe = std::nullopt;
  std::optional<double> is_fitness = 1.0;
  std::optional<double> fitness = std::nullopt;
  std::optional<std::int64_t> long_count = 200;
  std::optional<std::int64_t> short_count = 200;
  std::optional<std::string> date_created = "2026-01-01T00:00:00Z";
};

// Writes one row over a connection of its own, which is closed on return, so the builder later
// reads the row through a separate connection. Any failure on the way is caught by must().
void insert_alpha(const storage::StoragePaths& paths, const Alpha& a) {
  auto db = must(storage::open_workspace_database(paths));
  // The placeholders follow the argument order of bind_all below, not the column positions: the
  // hash and the sync time are literals, so the fourth column, decay, is ?3. A new column needs
  // its placeholder and its argument at the same place in both lists.
  auto stmt = must(db.prepare(
      "INSERT INTO alphas (alpha_id, expression, expression_hash, decay, tag, region, universe, "
      "delay, instrument_type, status, is_sharpe, sharpe, is_fitness, fitness, is_long_count, "
      "is_short_count, date_created, last_synced_at) VALUES (?1, ?2, 'h', ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 'now')"));
  must(stmt.bind_all(a.id, a.expression, a.decay, a.tag, a.region, a.universe, a.delay,
                     a.instrument_type, a.status, a.is_sharpe, a.sharpe, a.is_fitness, a.fitness,
                     a.long_count, a.short_count, a.date_created));
  must(stmt.run());
}

// Works for the stage 2 and stage 3 requests alike because both have these field names. The seed
// query is left at its defaults, so the thresholds in the expected scope keys are the stage's own.
template <class Request>
Request seed_request(const char* strategy) {
  Request r;
  r.strategy_id = strategy;
  r.dataset_id = "";
  r.region = "USA";
  r.delay = 1;
  r.universe = "TOP3000";
  r.instrument_type = "EQUITY";
  r.neutralization = "SUBINDUSTRY";
  r.max_run = 2000;
  return r;
}

// Declaration order matters here: paths is built from dir, and reporter2 keeps a pointer to sink,
// so dir and sink have to be constructed first and destroyed last.
struct SeedPool : ::testing::Test {
  testing::TempDir dir;
  storage::StoragePaths paths = testing::workspace_paths(dir.path());
  testing::RecordingEventSink sink;
  PoolProgressReporter reporter2{&sink, "step2:prepare-progress"};
  Step2FlowRequest request = seed_request<Step2FlowRequest>("step2_default");

  // The seeds the pool builder hands its generator for `r`, in that order, and the scope key of
  // the pool it writes (empty when it found no seed). The generator returns no expression, so
  // no pool is ever reused and every call selects again.
  struct Selection {
    std::vector<std::string> ids;
    std::string scope_key;
  };
  template <class Request>
  Selection selection(const Request& r) {
    // The ids arrive as a side effect: the recording generator captures this object by reference
    // and fills it while the builder runs, so it must outlive the call below.
    Selection out;
    const SeedGenerate record =
        [&](std::vector<GeneratorSeed> seeds) -> common::Result<SeedGeneratorOutput> {
      for (const auto& seed : seeds) out.ids.push_back(seed.alpha_id);
      return SeedGeneratorOutput{};
    };
    // No reporter is passed, so these calls leave the sink untouched for tests that compare
    // events.
    auto pool = build_seed_expression_pool(paths, r, record, std::nullopt);
    if (pool) {
      out.scope_key = pool->run_scope.scope_key;
    } else {
      // Finding no seed is the one accepted failure. Only the start of the message is compared,
      // since its end names the stage; any other error fails the test here instead of passing for
      // an empty selection.
      EXPECT_TRUE(pool.error().message().starts_with("当前筛选条件下未找到可用于"))
          << pool.error().message();
    }
    return out;
  }
  std::vector<std::string> selected(const Step2FlowRequest& r) { return selection(r).ids; }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : sink.events()) out.push_back(e.payload["phase"].get<std::string>());
    return out;
  }
};

// Pins the fingerprint to fixed values, because it is the last part of every scope key checked
// below: a change in how it is computed would give unchanged seeds a different key.
TEST(SeedKeys, Fingerprint) {
  const GeneratorSeed a1{"A1", "rank(close)", std::nullopt, 5};
  const GeneratorSeed a2{"A2", "ts_rank(volume, 20)", "tag", -1};
  EXPECT_EQ(compute_seed_fingerprint(std::vector{a1}), "seed5ffb3f733e9f4401");
  EXPECT_EQ(compute_seed_fingerprint(std::vector{a1, a2}), "seeda0b425bd5e0ef702");
  // The same two seeds in the other order give another value, so the fingerprint depends on the
  // selection order as well as on the seeds.
  EXPECT_EQ(compute_seed_fingerprint(std::vector{a2, a1}), "seed588fbda4cba1bb38");
  GeneratorSeed tagged = a1;
  tagged.tag = "other";  // the tag is not part of it
  EXPECT_EQ(compute_seed_fingerprint(std::vector{tagged}), "seed5ffb3f733e9f4401");
}

TEST_F(SeedPool, EachStageSelectsByItsOwnTagsAndKeysItsPool) {
  Alpha a1{.id = "A1"};
  insert_alpha(paths, a1);
  const auto two = selection(request);
  EXPECT_EQ(two.ids, std::vector<std::string>{"A1"});
  // After the five settings come the minimum sharpe 0.75, fitness 0.5, long count 100 and short
  // count 100, then the two date bounds, written as none when unset, and the fingerprint. That
  // last part equals the pinned value for A1 alone, although the stored alpha has a tag and the
  // pinned seed has none.
  EXPECT_EQ(two.scope_key,
            "step2:analyst4:USA:TOP3000:1:EQUITY:0.75:0.5:100:100:none:none:seed5ffb3f733e9f4401");

  // Stage 3 takes stage-2 alphas. An empty date bound is no bound; the other is trimmed in the
  // query, but the key keeps it as the request wrote it.
  auto r3 = seed_request<Step3FlowRequest>("step3_default");
  r3.seed_query.date_created_gte = "";
  r3.seed_query.date_created_lt = " 2025-01-01 ";
  r3.seed_query.min_long_count = -5;
  // Dated exactly at the upper bound, which is exclusive, so this alpha is left out. B-lower lies
  // one day before it and stays, and B-upper from the year 2000 stays because nothing limits the
  // date from below.
  Alpha late{.id = "B-late", .tag = "analyst4_usa_2step"};
  late.date_created = "2025-01-01T00:00:00Z";
  Alpha lower{.id = "B-lower", .tag = "analyst4_usa_2step"};
  lower.date_created = "2024-12-31T00:00:00Z";
  Alpha upper{.id = "B-upper", .tag = "analyst4_USA_step2"};
  upper.date_created = "2000-01-01T00:00:00Z";
  for (const Alpha& a : {late, lower, upper}) insert_alpha(paths, a);
  const auto three = selection(r3);
  EXPECT_EQ(three.ids, (std::vector<std::string>{"B-lower", "B-upper"}));
  // Listed newest first, as the query returns them, since the fingerprint depends on order. The
  // tags can stay unset because they do not enter it.
  const std::vector<GeneratorSeed> seeds3 = {{"B-lower", "rank(close)", std::nullopt, 5},
                                             {"B-upper", "rank(close)", std::nullopt, 5}};
  // The thresholds here are stage 3's own, sharpe 1 and fitness 0.75, followed by the requested
  // long count of -5, which goes into the key unclamped.
  EXPECT_EQ(three.scope_key, "step3:analyst4:USA:TOP3000:1:EQUITY:1:0.75:-5:100:: 2025-01-01 :" +
                                 compute_seed_fingerprint(seeds3));

  // Full Unicode case mapping in the tags and the region, the data set's own case kept.
  auto unicode = request;
  // The data set is trimmed before use: both the tags and the key contain Pv1 without the spaces.
  unicode.dataset_id = " Pv1 ";
  unicode.region = "Straße";
  // Lower-casing Straße keeps the ß while upper-casing gives STRASSE, so the two accepted tags
  // differ in more than case. The region column matches as STRASSE or strasse, which a mapping
  // limited to ASCII would miss.
  insert_alpha(paths, Alpha{.id = "U-lower", .tag = "Pv1_straße_1step", .region = "STRASSE"});
  insert_alpha(paths, Alpha{.id = "U-upper", .tag = "Pv1_STRASSE_step1", .region = "strasse"});
  insert_alpha(paths, Alpha{.id = "U-case", .tag = "pv1_straße_1step", .region = "STRASSE"});
  const auto mapped = selection(unicode);
  // All dates are equal, so the ids decide in descending order and U-upper precedes U-lower.
  // U-case is missing because its data set part is pv1 rather than Pv1.
  EXPECT_EQ(mapped.ids, (std::vector<std::string>{"U-upper", "U-lower"}));
  EXPECT_TRUE(mapped.scope_key.starts_with("step2:Pv1:Straße:TOP3000:")) << mapped.scope_key;
}

// Every row starts from an alpha that qualifies and departs from it in one respect, so a wrong
// result points to one condition. All rows share a workspace and are selected in a single call,
// which checks the order too.
TEST_F(SeedPool, SeedSelectionTable) {
  struct Row {
    Alpha alpha;
    bool seed;
  };
  auto alpha = [](std::string id) {
    Alpha a;
    a.id = std::move(id);
    return a;
  };
  std::vector<Row> rows;
  rows.push_back({alpha("base"), true});
  {
    Row r{alpha("negative"), true};  // both at or below the negated thresholds
    r.alpha.is_sharpe = -2;
    r.alpha.is_fitness = -1;
    rows.push_back(r);
  }
  {
    Row r{alpha("mixed"), false};
    r.alpha.is_sharpe = -2;
    // The sharpe of -2 passes on the negative side, but 0.2 lies between -0.5 and 0.5. Both
    // figures have to pass, and on the same side.
    r.alpha.is_fitness = 0.2;
    rows.push_back(r);
  }
  {
    Row r{alpha("top-level"), true};  // the in-sample values absent: the top-level ones count
    r.alpha.is_sharpe = std::nullopt;
    r.alpha.sharpe = 0.8;
    r.alpha.is_fitness = std::nullopt;
    // Exactly the minimum fitness of 0.5, so the threshold is inclusive.
    r.alpha.fitness = 0.5;
    rows.push_back(r);
  }
  {
    Row r{alpha("no-sharpe"), false};  // NULL counts as 0
    r.alpha.is_sharpe = std::nullopt;
    rows.push_back(r);
  }
  {
    Row r{alpha("no-decay"), false};
    // A missing decay rules an alpha out, whereas a negative one does not: A2 in the reuse test
    // has -1 and is a seed.
    r.alpha.decay = std::nullopt;
    rows.push_back(r);
  }
  {
    Row r{alpha("empty-expression"), false};
    r.alpha.expression = "";
    rows.push_back(r);
  }
  {
    Row r{alpha("spaces"), true};
    // The expression is not trimmed before the check, so blanks count as one. The last test builds
    // on this to get a seed that yields nothing.
    r.alpha.expression = "   ";
    rows.push_back(r);
  }
  {
    Row r{alpha("tag-b"), true};
    // The second accepted spelling: upper-case region with step1, next to the lower-case region
    // with 1step of the default tag.
    r.alpha.tag = "analyst4_USA_step1";
    rows.push_back(r);
  }
  {
    Row r{alpha("tag-case"), false};
    r.alpha.tag = "Analyst4_usa_1step";
    rows.push_back(r);
  }
  {
    Row r{alpha("lower-settings"), true};
    r.alpha.region = "usa";
    r.alpha.universe = "top3000";
    r.alpha.instrument_type = "equity";
    r.alpha.status = "unsubmitted";
    rows.push_back(r);
  }
  {
    Row r{alpha("short-few"), false};
    // One below the minimum of 100, while the long count of 200 is fine: each side has to reach
    // its own minimum.
    r.alpha.short_count = 99;
    rows.push_back(r);
  }
  {
    Row r{alpha("submitted"), false};
    r.alpha.status = "ACTIVE";
    rows.push_back(r);
  }
  {
    Row r{alpha("undated"), true};
    r.alpha.date_created = std::nullopt;
    rows.push_back(r);
  }
  {
    Row r{alpha("newer"), true};
    r.alpha.date_created = "2026-02-01T00:00:00Z";
    rows.push_back(r);
  }
  std::vector<std::string> expected_set;
  for (const auto& row : rows) {
    insert_alpha(paths, row.alpha);
    if (row.seed) expected_set.push_back(row.alpha.id);
  }
  const auto ids = selected(request);
  // Newest first, ties by id descending, undated last.
  std::vector<std::string> expected = {"newer"};
  std::vector<std::string> same_day;
  for (const auto& id : expected_set) {
    if (id != "newer" && id != "undated") same_day.push_back(id);
  }
  // Sorting through reverse iterators leaves the ids in descending order, here from top-level down
  // to base.
  std::sort(same_day.rbegin(), same_day.rend());
  expected.insert(expected.end(), same_day.begin(), same_day.end());
  expected.push_back("undated");
  EXPECT_EQ(ids, expected);

  // The request's own settings pick the seeds, whatever the seed query's five carried ones say.
  auto carried = request;
  carried.seed_query.region = "CHN";
  carried.seed_query.universe = "TOP500";
  carried.seed_query.delay = 0;
  carried.seed_query.instrument_type = "CRYPTO";
  carried.seed_query.tags = {"x"};
  const auto with_carried = selection(carried);
  EXPECT_EQ(with_carried.ids, expected);
  // The key must stay the same as well, or equal seeds would end up in separate pools.
  EXPECT_EQ(with_carried.scope_key, selection(request).scope_key);

  auto spaced = request;
  // Case in the region is forgiven but a leading space is not, unlike in the data set and the date
  // bounds.
  spaced.region = " USA";
  EXPECT_TRUE(selected(spaced).empty());

  auto dated = request;
  dated.seed_query.date_created_gte = " 2026-01-15 ";
  // With a lower bound set, the undated alpha drops out too, since a NULL date cannot satisfy the
  // comparison.
  EXPECT_EQ(selected(dated), std::vector<std::string>{"newer"});

  Alpha null_delay = alpha("null-delay");
  null_delay.delay = std::nullopt;
  insert_alpha(paths, null_delay);
  auto minus_one = request;
  minus_one.delay = -1;
  // A NULL delay is matched as -1, so this request finds that alpha and none of those with delay
  // 1.
  EXPECT_EQ(selected(minus_one), std::vector<std::string>{"null-delay"});
}

TEST_F(SeedPool, GeneratesReusesAndPrunesWhenTheSeedsChange) {
  insert_alpha(paths, Alpha{.id = "A1"});
  Alpha a2{.id = "A2", .expression = "ts_rank(volume, 20)", .decay = -1};
  // Older than A1, so the seeds come as A1, A2, the order behind the pinned fingerprint in the key
  // below.
  a2.date_created = "2025-12-01T00:00:00Z";
  insert_alpha(paths, a2);

  auto first = must(step2::build_step2_expression_pool(paths, request, reporter2));
  EXPECT_EQ(phases(), (std::vector<std::string>{"正在筛选 step1 种子", "正在生成表达式",
                                                "正在写入表达式池"}));
  const auto events = sink.events();
  EXPECT_EQ(common::json::dump(events[0].payload),
            R"({"phase":"正在筛选 step1 种子","detail":"正在从本地一阶段 Alpha 中筛选可用种子",)"
            R"("current":null,"total":null,"totalSeedCount":null,"totalExpressionCount":null,)"
            R"("selectedExpressionCount":null,"reusedExpressionPool":null})");
  // Runs the generator directly on the same seeds in the same order, so the expected count and
  // list follow the generator instead of being fixed here.
  const auto output = must(step2::step2_default_generator().generate(
      {{{"A1", "rank(close)", "analyst4_usa_1step", 5},
        {"A2", "ts_rank(volume, 20)", "analyst4_usa_1step", -1}}}));
  const std::uint64_t m = output.expression_decays.size();
  EXPECT_EQ(common::json::dump(events[2].payload),
            fmt::format(R"({{"phase":"正在写入表达式池","detail":"已生成 {0} 条二阶段表达式，)"
                        R"(正在写入本地表达式池","current":{0},"total":{0},"totalSeedCount":2,)"
                        R"("totalExpressionCount":{0},"selectedExpressionCount":{0},)"
                        R"("reusedExpressionPool":false}})",
                        m));
  EXPECT_EQ(first.total_seed_count, 2u);
  EXPECT_EQ(first.total_expression_count, m);
  EXPECT_FALSE(first.reused_expression_pool);
  EXPECT_EQ(first.run_scope.scope_key,
            "step2:analyst4:USA:TOP3000:1:EQUITY:0.75:0.5:100:100:none:none:seeda0b425bd5e0ef702");
  ASSERT_EQ(first.runnable_expressions.size(), m);
  for (std::uint64_t i = 0; i < m; ++i) {
    // Sequence numbers start at 1 and follow the generator's order.
    EXPECT_EQ(first.runnable_expressions[i],
              (RunnableExpression{i + 1, output.expression_decays[i].expression,
                                  output.expression_decays[i].decay}));
  }

  sink.clear();
  auto other_neutralization = request;
  // Neither the neutralization nor max_run is part of the scope key, so this request finds the
  // first pool. Its max_run of 1 does not shorten the returned list either.
  other_neutralization.neutralization = "MARKET";
  other_neutralization.max_run = 1;
  auto reused = must(step2::build_step2_expression_pool(paths, other_neutralization, reporter2));
  EXPECT_EQ(phases(), (std::vector<std::string>{"正在筛选 step1 种子", "已复用本地表达式池"}));
  // On reuse, current and total carry the number of seeds, and the expression counts stay null.
  EXPECT_EQ(common::json::dump(sink.events()[1].payload),
            R"({"phase":"已复用本地表达式池","detail":"已找到 2 个 step1 种子，直接复用 step2 )"
            R"(表达式池","current":2,"total":2,"totalSeedCount":2,"totalExpressionCount":null,)"
            R"("selectedExpressionCount":null,"reusedExpressionPool":true})");
  EXPECT_TRUE(reused.reused_expression_pool);
  EXPECT_EQ(reused.runnable_expressions, first.runnable_expressions);

  // A third seed changes the fingerprint and with it the key, so the pool is generated anew.
  insert_alpha(paths, Alpha{.id = "A3", .expression = "rank(open)"});
  auto grown = must(step2::build_step2_expression_pool(paths, request, reporter2));
  EXPECT_FALSE(grown.reused_expression_pool);
  EXPECT_NE(grown.run_scope.scope_key, first.run_scope.scope_key);
  auto db = must(storage::open_workspace_database(paths));
  // Only the new scope is left: building the grown pool removed the rows of the previous one.
  EXPECT_EQ(testing::column_texts(db, "SELECT DISTINCT scope_hash FROM expressions"),
            std::vector<std::string>{grown.run_scope.scope_key});
}

TEST_F(SeedPool, RefusalsAndEmptyOutputs) {
  auto none = step2::build_step2_expression_pool(paths, request, reporter2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "当前筛选条件下未找到可用于 step2 的 step1 alpha 表达式");
  // The selection phase is announced before the query runs, so even a build without seeds leaves
  // one event.
  EXPECT_EQ(sink.events().size(), 1u);

  insert_alpha(paths, Alpha{.id = "A1"});
  must(step2::build_step2_expression_pool(paths, request, std::nullopt));
  const auto stored = testing::pool_rows(paths);
  sink.clear();
  auto spaced = request;
  // The strategy id is compared exactly. An unknown one is refused before the first event and
  // before anything is written, which the stored rows confirm.
  spaced.strategy_id = "step2_default ";
  auto refused = step2::build_step2_expression_pool(paths, spaced, reporter2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "未知的 step2 生成策略: step2_default ");
  EXPECT_TRUE(sink.events().empty());
  EXPECT_EQ(testing::pool_rows(paths), stored);

  // Stage 3 over blank seeds: no pair, an empty pool, success.
  Alpha blank{.id = "B1", .expression = "  ", .tag = "analyst4_USA_step2"};
  blank.is_sharpe = 2;
  insert_alpha(paths, blank);
  auto request3 = seed_request<Step3FlowRequest>("step3_default");
  PoolProgressReporter reporter3{&sink, "step3:prepare-progress"};
  auto empty = must(step3::build_step3_expression_pool(paths, request3, reporter3));
  // A1 is still in the workspace but has a stage 1 tag, so B1 is the only seed counted.
  EXPECT_EQ(empty.total_seed_count, 1u);
  EXPECT_EQ(empty.total_expression_count, 0u);
  EXPECT_FALSE(empty.reused_expression_pool);
  EXPECT_EQ(phases(), (std::vector<std::string>{"正在筛选 step2 种子", "正在生成表达式",
                                                "正在写入表达式池"}));
  EXPECT_EQ(sink.events()[0].name, "step3:prepare-progress");
}

}  // namespace
}  // namespace signalyard::app_service
