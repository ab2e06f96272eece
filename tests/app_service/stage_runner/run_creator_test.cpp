// Run creation on a real workspace database: the choice of expressions, the tag-prefix
// exclusion and its index, the limit under concurrent creations, and the read-back failure.
#include "app_service/stage_runner/run_creator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_service/stage_runner/concurrency.h"
#include "app_service/stage_runner/stage_runner_test_world.h"
#include "common/expression_hash.h"

namespace signalyard::app_service::stage_runner {
namespace {

using testing::must;
using testing::RunnerWorld;

// Stores one synced alpha whose settings are fixed to EQUITY, TOP3000, delay 1 and SUBINDUSTRY;
// only region and tag vary. The hash comes from common::compute_expression_hash because the lookup
// for existing alphas reads expression_hash, so an invented value would exclude nothing. An absent
// tag is stored as NULL.
void add_alpha(const RunnerWorld& w, const std::string& id, const std::string& expression,
               std::optional<std::string> tag, const std::string& region = "USA") {
  auto conn = w.db();
  auto stmt = must(conn.prepare(
      "INSERT INTO alphas (alpha_id, instrument_type, region, universe, delay, neutralization, "
      "expression, expression_hash, tag, last_synced_at) VALUES (?1, 'EQUITY', ?2, 'TOP3000', 1, "
      "'SUBINDUSTRY', ?3, ?4, ?5, 't')"));
  must(stmt.bind_all(id, region, expression, common::compute_expression_hash(expression), tag));
  must(stmt.run());
}

// The rows are sorted by expression text, not by sequence number, so the expected lists don't
// depend on the order in which the candidates were picked.
std::vector<std::string> chosen(const RunnerWorld& w, const std::string& run_id) {
  auto conn = w.db();
  return testing::column_texts(
      conn, "SELECT expression FROM step_run_expressions WHERE run_id = '" + run_id +
                "' ORDER BY expression");
}

// The dataset id must match as a literal prefix followed by an underscore. That underscore keeps
// pv13_USA_step1 out of reach of pv1. The underscore inside p_1 must be literal too: as a LIKE
// wildcard it would match the v in pv1_ and the x in px1_, and e1 and e3 would be lost. A NULL tag
// excludes nothing, and e5 stays because its alpha lies in CHN.
TEST(RunCreatorTest, LocalAlphasExcludeByExactSettingsAndTheDataSetTagPrefix) {
  struct Case {
    const char* dataset;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // e1: tag pv1_..., e2: pv13_..., e3: px1_..., e4: NULL tag, e5: pv1_ in another region.
      {"pv1", {"e2", "e3", "e4", "e5"}},
      {"pv13", {"e1", "e3", "e4", "e5"}},
      {"p_1", {"e1", "e2", "e3", "e4", "e5"}},
      {"PV1", {"e2", "e3", "e4", "e5"}},  // LIKE ignores ASCII case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataset);
    // Each case needs its own world, because a created run consumes its expressions and would
    // leave fewer for the next case.
    RunnerWorld w;
    w.add_pool("p1", {"e1", "e2", "e3", "e4", "e5"});
    add_alpha(w, "A1", "e1", "pv1_USA_step1");
    add_alpha(w, "A2", "e2", "pv13_USA_step1");
    add_alpha(w, "A3", "e3", "px1_USA_step1");
    add_alpha(w, "A4", "e4", std::nullopt);
    add_alpha(w, "A5", "e5", "pv1_USA_step1", "CHN");
    // A maximum of 10 is above the pool size of 5, so only the exclusion decides what is missing.
    auto run = w.new_run("p1", 10);
    run.dataset_id = c.dataset;
    auto created = must(create_step_run(w.paths, run, 8));
    EXPECT_EQ(chosen(w, created.task.id), c.expected);
    EXPECT_EQ(created.task.total_scheduled, c.expected.size());
  }
}

// The statement is written out here and planned directly, without going through create_step_run. A
// change to the lookup's conditions therefore has to be repeated here for the check to keep its
// meaning.
TEST(RunCreatorTest, TheExistingAlphaLookupUsesTheSettingsIndex) {
  RunnerWorld w;
  auto conn = w.db();
  auto stmt = must(conn.prepare(
      "EXPLAIN QUERY PLAN SELECT DISTINCT a.expression_hash FROM alphas a WHERE "
      "a.instrument_type = ?1 AND a.region = ?2 AND a.universe = ?3 AND a.delay = ?4 AND "
      "a.neutralization = ?5 AND COALESCE(a.tag, '') LIKE ?6 ESCAPE '\\'"));
  must(stmt.bind_all("EQUITY", "USA", "TOP3000", 1, "SUBINDUSTRY", "pv1\\_%"));
  // Column 3 of EXPLAIN QUERY PLAN holds the readable detail. A plan can have several rows, so all
  // of them are joined before the index name is searched for.
  std::string details;
  while (must(stmt.step())) details += must(stmt.text(3)) + "\n";
  EXPECT_NE(details.find("idx_alphas_region_universe_delay_neutralization"), std::string::npos)
      << details;
}

TEST(RunCreatorTest, ChoosesUnconsumedExpressionsWritesRowsAndCutsToMaxRun) {
  RunnerWorld w;
  std::vector<std::string> pool;
  for (int i = 1; i <= 50; ++i) pool.push_back(fmt::format("f{}", i));
  w.add_pool("p1", pool);
  auto first = must(create_step_run(w.paths, w.new_run("p1", 20), 8));
  EXPECT_EQ(first.mode, "fresh");
  EXPECT_FALSE(first.reused_expression_pool);
  EXPECT_EQ(first.task.status, "queued");
  EXPECT_EQ(first.task.current_stage, "dispatching");
  EXPECT_EQ(first.task.total_scheduled, 20u);
  // One count checks status and id format together: the id is the run id, a colon and the sequence
  // number padded to six digits, so number 7 ends in :000007.
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM step_run_expressions WHERE status = 'pending' AND "
                  "id = run_id || ':' || printf('%06d', sequence_no)"),
            "20");
  // The second run of the same consumption scope gets the other 30, never the same ones.
  auto second_run = w.new_run("p1", 100);
  // The mode follows this flag, not the state of the pool: the fourth run below also draws on a
  // used pool, leaves the flag unset and reports fresh.
  second_run.reused_expression_pool = true;
  auto second = must(create_step_run(w.paths, second_run, 8));
  EXPECT_EQ(second.mode, "resumed");
  EXPECT_EQ(second.task.total_scheduled, 30u);
  EXPECT_EQ(w.one("SELECT COUNT(DISTINCT expression_hash) FROM step_run_expressions"), "50");
  auto third = create_step_run(w.paths, w.new_run("p1", 5), 8);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), no_new_expressions_message("step1"));
  // Finished expressions count as free again.
  w.exec_sql("UPDATE step_run_expressions SET status = 'invalid' WHERE sequence_no <= 3");
  // Five are requested but only three are free, so a shorter run is created; an error comes only
  // when nothing at all is left, as for the third run.
  auto fourth = must(create_step_run(w.paths, w.new_run("p1", 5), 8));
  EXPECT_EQ(fourth.task.total_scheduled, 3u);
  const auto json = write_run_start_result(fourth).dump();
  // 44 is the exact length of the expected text, which pins mode and reusedExpressionPool as the
  // first two keys.
  EXPECT_EQ(json.substr(0, 44), R"({"mode":"fresh","reusedExpressionPool":false)");
}

TEST(RunCreatorTest, ADecayBeyond32BitsFailsTheStartInsteadOfBeingCut) {
  RunnerWorld w;
  w.add_pool("p1", {"a", "b"});
  // 2^32 + 5 would have been cut to 5.
  w.exec_sql("UPDATE expressions SET decay = 4294967301 WHERE expression = 'b'");
  // One bad row refuses the whole start although expression a is valid, and no run row may remain
  // afterwards.
  auto refused = create_step_run(w.paths, w.new_run("p1", 5), 8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "column decay: integer out of range for i32");
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM step_runs"), "0");
}

TEST(RunCreatorTest, TheSameSeedGivesTheSameChoice) {
  std::vector<PoolExpression> pool;
  // The entries share the expression text and differ in hash and number. With h3 excluded, 29
  // candidates remain for 10 places, so the seed has a real choice to make.
  for (int i = 0; i < 30; ++i) pool.push_back({"e", fmt::format("h{}", i), i, 5});
  const auto a = select_run_candidates(pool, {}, {"h3"}, 10, 12345);
  const auto b = select_run_candidates(pool, {}, {"h3"}, 10, 12345);
  const auto c = select_run_candidates(pool, {}, {"h3"}, 10, 12346);
  // Vector equality covers order as well as membership, so the sequence of the chosen expressions
  // is fixed by the seed too.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.size(), 10u);
  for (const auto& e : a) EXPECT_NE(e.expression_hash, "h3");
  EXPECT_NE(run_candidate_sort_key(1, {"e", "h", 1, 5}),
            run_candidate_sort_key(1, {"e", "h", 2, 5}));
}

TEST(RunCreatorTest, TheLimitIsTheLimitNotTheCount) {
  RunnerWorld w;
  w.add_pool("p1", {"a", "b", "c", "d", "e"});
  for (int i = 0; i < 2; ++i) must(create_step_run(w.paths, w.new_run("p1", 1), 3));
  must(create_step_run(w.paths, w.new_run("p1", 1), 3));
  // Creation succeeds with two active runs and is refused with three. Two of the five expressions
  // are still free here, so the refusal can't come from an empty pool.
  auto refused = create_step_run(w.paths, w.new_run("p1", 1), 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "现在同时运行的任务已经有 3 个了，请等其中一个跑完后再添加");
  EXPECT_EQ(must(count_active_step_runs(w.paths)), 3u);
}

// One run is already active and the limit is 2, so a single slot is left. If counting and
// inserting were not one atomic step, both threads could see one active run and both insert,
// giving three. The two creations use different scopes so that they compete for the slot and not
// for expressions.
TEST(RunCreatorTest, TwoCreationsAtOneBelowTheLimitLeaveOneWinner) {
  RunnerWorld w;
  w.add_pool("p1", {"a", "b", "c", "d", "e", "f"});
  w.add_pool("p2", {"a", "b", "c", "d", "e", "f"});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Clearing both tables gives each round a full pool and no active run; the race is repeated
    // because a single round may happen not to overlap.
    w.exec_sql("DELETE FROM step_run_expressions; DELETE FROM step_runs;");
    must(create_step_run(w.paths, w.new_run("p1", 1), 2));
    std::promise<void> go;
    // Both threads block on the shared future, so they enter create_step_run as close together as
    // possible.
    auto gate = go.get_future().share();
    auto create = [&](const std::string& scope) {
      gate.wait();
      return create_step_run(w.paths, w.new_run(scope, 2), 2);
    };
    // std::launch::async is required: a deferred task would run only inside get(), one after the
    // other, and there would be no race.
    auto one = std::async(std::launch::async, create, "p1");
    auto two = std::async(std::launch::async, create, "p2");
    go.set_value();
    const auto r1 = one.get();
    const auto r2 = two.get();
    EXPECT_EQ(static_cast<int>(r1.has_value()) + static_cast<int>(r2.has_value()), 1);
    EXPECT_EQ(must(count_active_step_runs(w.paths)), 2u);
  }
}

// The last argument replaces the function that reads the new run back, which happens after its
// rows are written. The caller gets an error and no run id, so a row left as queued would go on
// counting against the limit. The run and both its expressions must therefore end as stopped.
TEST(RunCreatorTest, AFailedReadBackStopsTheRunInsteadOfLeakingASlot) {
  RunnerWorld w;
  w.add_pool("p1", {"a", "b"});
  auto failed = create_step_run(
      w.paths, w.new_run("p1", 2), 8, common::system_clock(),
      [](const storage::StoragePaths&, std::string_view) -> common::Result<std::optional<StepRun>> {
        return common::fail("disk went away");
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk went away");
  EXPECT_EQ(w.one("SELECT status || '|' || current_stage FROM step_runs"),
            "stopped|任务因异常中断，可点击继续运行重试");
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM step_run_expressions WHERE status = 'stopped'"), "2");
  EXPECT_EQ(must(count_active_step_runs(w.paths)), 0u);
}

}  // namespace
}  // namespace signalyard::app_service::stage_runner
