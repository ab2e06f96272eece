/*
 * Runs the building of a step1 expression pool against a fake platform and a workspace database in
 * a temporary folder. A build fetches the dataset's fields page by page, turns them into
 * expressions, stores them and reports progress, or else reads a pool that is already stored. The
 * tests judge it from outside: by the field requests the fake counted, the events in the sink, the
 * stored rows and the generator version marker in app_meta. Pools from another generator version
 * must be deleted before a build may reuse them, so two tests plant an old marker first.
 */
#include "app_service/step1/expression_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_service/pools/stage_flow_fixture.h"
#include "app_service/step1/default_generator.h"
#include "common/json/writer.h"
#include "support/recording_event_sink.h"

namespace signalyard::app_service::step1 {
namespace {

using testing::must;

Step1FlowRequest request_for(std::string dataset_id, std::string region = "USA") {
  Step1FlowRequest r;
  r.strategy_id = "step1_default";
  r.dataset_id = std::move(dataset_id);
  r.region = std::move(region);
  r.delay = 1;
  r.universe = "TOP3000";
  r.instrument_type = "EQUITY";
  r.neutralization = "SUBINDUSTRY";
  // Kept below the expression count of the 120-field build, so that the selected count (100) and
  // the stored count differ there.
  r.max_run = 100;
  r.decay = 7;
  return r;
}

// GoogleTest makes a new fixture for each test, so the folder, the sink and the fake's counts
// start fresh. Declaration order matters: paths is built from dir, and reporter is given the
// address of sink.
struct Step1Pool : ::testing::Test {
  testing::FlowBrain fake;
  testing::TempDir dir;
  storage::StoragePaths paths = testing::workspace_paths(dir.path());
  testing::RecordingEventSink sink;
  PoolProgressReporter reporter{&sink, "step1:prepare-progress"};
  Step1BuildOptions options{{}, testing::no_pause, {}};

  // Each call makes a new context over the same paths, so a second build meets the first one's
  // pool in the database, not in an object the test kept.
  common::Result<PreparedStep1Pool> build(const Step1FlowRequest& request) {
    return build_step1_expression_pool(new_step1_pool_context(fake.context(), paths), request,
                                       reporter, options);
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& e : sink.events()) out.push_back(common::json::dump(e.payload));
    return out;
  }
  std::string marker() {
    auto db = must(storage::open_workspace_database(paths));
    auto values = testing::column_texts(db,
                                        "SELECT value FROM app_meta WHERE key = "
                                        "'step1_expression_generator_version'");
    return values.empty() ? "<none>" : values[0];
  }
};

TEST_F(Step1Pool, BuildsFromThreePagesThenReusesForAnotherRegion) {
  fake.set_fields(120);
  auto pool = must(build(request_for(" pv1 ")));

  // 120 fields arrive 50 at a time: 50, 100, 120.
  EXPECT_EQ(fake.field_requests(), 3u);
  std::vector<GeneratorFieldInput> inputs;
  // The expected text comes from the generator itself, fed with the names f001 to f120, so this
  // test checks what the build does with the generator's output, not the templates.
  for (int i = 1; i <= 120; ++i) inputs.push_back({fmt::format("f{:03}", i), "MATRIX"});
  const auto expected = step1_default_expressions(inputs);
  const std::uint64_t m = expected.size();
  ASSERT_GT(m, 100u);

  const auto events = payloads();
  // One event for the request, three for the pages, one before generating and one before writing.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0],
            R"({"phase":"正在请求数据字段","detail":"正在从平台拉取当前数据集字段池","current":0,)"
            R"("total":null,"totalSeedCount":null,"totalExpressionCount":null,)"
            R"("selectedExpressionCount":null,"reusedExpressionPool":false})");
  EXPECT_EQ(events[1],
            R"({"phase":"正在请求数据字段","detail":"已获取 50 / 120 个数据字段","current":50,)"
            R"("total":120,"totalSeedCount":null,"totalExpressionCount":null,)"
            R"("selectedExpressionCount":null,"reusedExpressionPool":false})");
  EXPECT_NE(events[3].find(R"("current":120,"total":120)"), std::string::npos);
  EXPECT_EQ(events[4],
            R"({"phase":"正在生成表达式","detail":"字段准备完成，共 120 个，正在套用 step1 模板",)"
            R"("current":120,"total":120,"totalSeedCount":null,"totalExpressionCount":null,)"
            R"("selectedExpressionCount":null,"reusedExpressionPool":false})");
  EXPECT_EQ(events[5],
            fmt::format(R"({{"phase":"正在写入表达式池","detail":"已生成 {0} 条表达式，)"
                        R"(正在写入本地表达式池","current":{0},"total":{0},)"
                        R"("totalSeedCount":null,"totalExpressionCount":{0},)"
                        R"("selectedExpressionCount":100,"reusedExpressionPool":false}})",
                        m));
  for (const auto& e : sink.events()) EXPECT_EQ(e.name, "step1:prepare-progress");

  EXPECT_EQ(pool.run_scope.scope_key, "pv1");
  EXPECT_EQ(pool.run_scope.dataset_id, "pv1");
  EXPECT_EQ(pool.total_field_count, 120u);
  EXPECT_EQ(pool.matrix_field_count, 120u);
  EXPECT_EQ(pool.total_expression_count, m);
  EXPECT_FALSE(pool.reused_expression_pool);
  ASSERT_EQ(pool.runnable_expressions.size(), m);
  // Positions start at 1 and end at m: the whole pool comes back, not just the 100 of max_run.
  EXPECT_EQ(pool.runnable_expressions.front(), (RunnableExpression{1, expected[0], 7}));
  EXPECT_EQ(pool.runnable_expressions.back(), (RunnableExpression{m, expected.back(), 7}));
  EXPECT_EQ(pool.data_field_query.dataset_id, "pv1");

  const auto rows = testing::pool_rows(paths);
  ASSERT_EQ(rows.size(), m);
  // Scope key, position, expression, decay, strategy and dataset, joined by bars.
  EXPECT_EQ(rows[0], "pv1|1|" + expected[0] + "|7|step1_default|pv1");
  EXPECT_EQ(marker(), "step1-gen-v2026-05-08");

  sink.clear();
  auto request = request_for("pv1", "CHN");
  // Differs from the stored 7 to show which decay each part of a reused pool takes: the
  // expressions keep 7, the simulation template takes 9.
  request.decay = 9;
  auto again = must(build(request));
  EXPECT_EQ(fake.field_requests(), 3u);
  EXPECT_EQ(payloads(),
            (std::vector<std::string>{
                R"({"phase":"已复用本地表达式池","detail":"当前数据集已有可复用表达式池，)"
                R"(正在直接读取","current":null,"total":null,"totalSeedCount":null,)"
                R"("totalExpressionCount":null,"selectedExpressionCount":null,)"
                R"("reusedExpressionPool":true})"}));
  EXPECT_TRUE(again.reused_expression_pool);
  // No fields are fetched on reuse, so the field counts stay zero while the expression count still
  // reflects the stored pool.
  EXPECT_EQ(again.total_field_count + again.matrix_field_count + again.vector_field_count, 0u);
  EXPECT_EQ(again.total_expression_count, m);
  EXPECT_EQ(again.runnable_expressions, pool.runnable_expressions);  // stored decay 7 kept
  EXPECT_EQ(again.simulation_template.decay, 9);
  EXPECT_EQ(again.simulation_template.region, "CHN");
}

TEST_F(Step1Pool, AnOldMarkerDeletesEveryStageOnePoolOnce) {
  // Planted directly, as if left by earlier builds; the step2 pool shares the table and must
  // survive.
  must(replace_expression_pool(paths, "other", "step1_default", "other", {{"rank(a)", "h", 1, 5}}));
  must(replace_expression_pool(paths, "step2:k:seed1", "step2_default", "other",
                               {{"rank(b)", "h", 1, 5}}));
  {
    auto db = must(storage::open_workspace_database(paths));
    testing::exec(db,
                  "INSERT INTO app_meta(key, value) VALUES "
                  "('step1_expression_generator_version', 'step1-gen-old')");
  }
  fake.set_fields(3);
  must(build(request_for("pv1")));
  EXPECT_EQ(marker(), "step1-gen-v2026-05-08");
  const auto rows = testing::pool_rows(paths);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& r) { return r.starts_with("other|"); }),
            0);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& r) { return r.starts_with("step2:k:seed1|"); }),
            1);

  // Concurrent first builds after another change delete once.
  must(replace_expression_pool(paths, "again", "step1_default", "again",
                               {{"rank(a)", "h", 1, 5}, {"rank(c)", "h2", 2, 5}}));
  {
    auto db = must(storage::open_workspace_database(paths));
    testing::exec(db, "UPDATE app_meta SET value = 'step1-gen-older'");
  }
  std::vector<std::future<common::Result<std::uint64_t>>> checks;
  for (int i = 0; i < 4; ++i) {
    checks.push_back(
        std::async(std::launch::async, [&] { return ensure_step1_generator_version(paths); }));
  }
  std::uint64_t deleted = 0;
  int deleting = 0;
  for (auto& check : checks) {
    const auto n = must(check.get());
    deleted += n;
    deleting += n > 0 ? 1 : 0;
  }
  EXPECT_EQ(deleting, 1);
  // rows was read before "again" was stored and holds the one step2 row, which is taken off; the 2
  // are the rows of "again".
  EXPECT_EQ(deleted, 2u + rows.size() - 1);  // "again" and the stage-1 pool of pv1
}

// The version change deletes a large pool in several transactions: every snapshot a reader
// takes meanwhile shows either the old marker or no stage-1 row, and the marker is written
// only with the last row gone.
TEST_F(Step1Pool, AVersionChangeDeletesInChunksAndWritesTheMarkerLast) {
  std::vector<ExpressionPoolRow> rows;
  // 95 rows here and 1 in "small" make 96, which at 10 a time needs ten rounds and gives the
  // reader commits to look between.
  for (std::uint64_t i = 1; i <= 95; ++i) rows.push_back({fmt::format("rank(f{})", i), "h", i, 5});
  must(replace_expression_pool(paths, "big", "step1_default", "big", rows));
  must(replace_expression_pool(paths, "step2:k:seed1", "step2_default", "big",
                               {{"rank(b)", "h", 1, 5}}));
  must(replace_expression_pool(paths, "small", "step1_default", "small", {{"rank(a)", "h", 1, 5}}));
  {
    auto db = must(storage::open_workspace_database(paths));
    testing::exec(db,
                  "INSERT INTO app_meta(key, value) VALUES "
                  "('step1_expression_generator_version', 'step1-gen-old')");
  }

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    auto db = must(storage::open_workspace_database(paths));
    while (!done.load()) {
      // One statement reads the marker and the count, so both come from the same snapshot; two
      // queries could straddle a commit and report a false mix.
      auto seen = testing::column_texts(
          db,
          "SELECT (SELECT COALESCE(value, '') FROM app_meta WHERE key = "
          "'step1_expression_generator_version') || '|' || (SELECT COUNT(1) FROM expressions "
          "WHERE strategy_id = 'step1_default')");
      if (seen.size() == 1 && seen[0] == "step1-gen-v2026-05-08|0") break;
      if (seen.size() != 1 || seen[0].starts_with("step1-gen-v2026-05-08|")) ++torn;
      ++reads;
    }
  });
  EXPECT_EQ(must(ensure_step1_generator_version(paths, 10)), 96u);
  // Ends the reader even if it has not yet seen the final state; the join comes before torn is
  // read, so that no late count is missed.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(marker(), "step1-gen-v2026-05-08");
  EXPECT_EQ(testing::pool_rows(paths).size(), 1u);  // the stage-2 pool
  EXPECT_EQ(must(ensure_step1_generator_version(paths, 10)), 0u);
}

TEST_F(Step1Pool, FailuresLeaveNoPool) {
  fake.set_fields(120);
  // The second page fails.
  options.sleep = [this](std::stop_token, std::chrono::milliseconds) {
    // Runs in the pause after the first page, so the scripted 500 answers the request for the
    // second.
    fakes::FakeAnswer failure;
    failure.status = 500;
    failure.body = "down";
    fake.brain.script("GET", "/data-fields", failure);
    return true;
  };
  auto failed = build(request_for("pv1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "获取 step1 字段池失败: GET /data-fields returned error status: 500 Internal Server "
            "Error, body: down");
  // The first 50 fields had arrived, yet nothing is stored: a pool is written only after the
  // fetching has succeeded as a whole.
  EXPECT_EQ(testing::pool_row_count(paths), 0u);

  options.sleep = testing::no_pause;
  fake.set_fields(0);
  sink.clear();
  auto empty = build(request_for("pv1"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "当前查询条件下未获取到任何数据字段，无法生成 step1 表达式");
  EXPECT_EQ(sink.events().size(), 1u);  // the request event only
}

TEST_F(Step1Pool, AnUnknownStrategyIsRefusedBeforeAnyWork) {
  must(replace_expression_pool(paths, "pv1", "step1_default", "pv1", {{"rank(a)", "h", 1, 5}}));
  const auto before = testing::pool_rows(paths);
  fake.set_fields(3);
  auto request = request_for("pv1");
  // The leading space makes the id unknown: unlike the dataset id, the strategy is compared as
  // given.
  request.strategy_id = " step1_default";
  auto refused = build(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "未知的 step1 生成策略:  step1_default");
  EXPECT_EQ(fake.brain.requests().size(), 0u);
  EXPECT_TRUE(sink.events().empty());
  EXPECT_EQ(testing::pool_rows(paths), before);
  // Even the version marker is still absent, so the strategy is checked before the version.
  EXPECT_EQ(marker(), "<none>");
}

TEST_F(Step1Pool, FieldsWithoutUsableTypesStoreAnEmptyPoolThatIsNotReused) {
  fake.set_fields(2, "GROUP");
  // A blank dataset id becomes analyst4, both as the scope key and in the query sent.
  auto pool = must(build(request_for("")));
  EXPECT_EQ(pool.run_scope.scope_key, "analyst4");
  EXPECT_EQ(pool.total_expression_count, 0u);
  EXPECT_TRUE(pool.runnable_expressions.empty());
  must(build(request_for("")));
  // Two requests for two builds of one page each: a stored pool without expressions does not count
  // as reusable.
  EXPECT_EQ(fake.field_requests(), 2u);
  const auto sent = fake.brain.requests_to("GET", "/data-fields");
  EXPECT_NE(sent[0].query.find("dataset.id=analyst4"), std::string::npos) << sent[0].query;
}

}  // namespace
}  // namespace signalyard::app_service::step1
