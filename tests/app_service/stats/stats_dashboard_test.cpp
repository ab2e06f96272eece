/*
 * Checks the statistics queries against small, hand-counted sets of alphas and step runs. The
 * fixture writes rows straight into a temporary workspace database, and the loaders read them back
 * over the same connection. Many results are compared as JSON text, so key order and number format
 * are checked along with the values. One test compares query plans instead of results, to hold the
 * statements to their indexes. Each test gets its own fixture and so its own database.
 */
#include "app_service/stats/stats_dashboard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/json/writer.h"
#include "support/database.h"

namespace signalyard::app_service::stats {
namespace {

using testing::must;

// Figures for an alpha that should pass on Sharpe, fitness and turnover. It is a piece of an SQL
// SET list, so further columns are appended with a leading comma.
constexpr const char* kQ = "is_sharpe=1.5, is_fitness=1.2, is_turnover=0.3";

// `sets` is the body of an UPDATE's SET clause, pasted in as raw SQL; string values need their own
// quotes. Empty keeps the values of the insert.
struct Row {
  std::string id;
  std::string sets;
};

// The connection is declared last because opening it needs `paths`, which needs `dir`; it is also
// closed before the folder goes.
struct StatsTest : ::testing::Test {
  testing::TempDir dir;
  storage::StoragePaths paths = testing::workspace_paths(dir.path());
  storage::Connection db = must(storage::open_workspace_database(paths));

  // Each alpha starts with the same RED colour and AVERAGE grade, and its own SET list then
  // overrides what the case needs, NULL included.
  void add(const std::vector<Row>& rows) {
    // Gives each row its own creation second: the third gets 00:00:03. It restarts with every
    // call, and beyond 59 rows the text would no longer be a valid time.
    int i = 0;
    for (const auto& row : rows) {
      ++i;
      auto insert = must(db.prepare(
          "INSERT INTO alphas (alpha_id, expression, expression_hash, date_created, color, "
          "grade, last_synced_at) VALUES (?1, 'x', 'h', ?2, 'RED', 'AVERAGE', 't')"));
      must(insert.bind_all(row.id, fmt::format("2025-01-01T00:00:{:02}Z", i)));
      must(insert.run());
      // An UPDATE with an empty SET list would be a syntax error.
      if (!row.sets.empty()) {
        testing::exec(db,
                      fmt::format("UPDATE alphas SET {} WHERE alpha_id = '{}'", row.sets, row.id));
      }
    }
  }

  void add_run(const std::string& id, const std::string& step, int scheduled, int running,
               int completed, int invalid) {
    // The status is 'completed' for every run, even one with a running total above zero, so the
    // stage figures expected below must come from the totals and not from the status.
    auto stmt = must(db.prepare(
        "INSERT INTO step_runs (id, step_name, strategy_id, dataset_id, region, delay, universe, "
        "instrument_type, neutralization, scope_hash, consumption_scope_hash, n_jobs, max_run, "
        "status, total_scheduled, total_running, total_completed, total_invalid, created_at, "
        "updated_at) VALUES (?1, ?2, 's', 'd', 'USA', 1, 'TOP3000', 'EQUITY', 'N', 'h', 'c', 1, "
        "10, 'completed', ?3, ?4, ?5, ?6, 't', 't')"));
    must(stmt.bind_all(id, step, scheduled, running, completed, invalid));
    must(stmt.run());
  }
};

TEST_F(StatsTest, DashboardCountsBlockersDistributionsAndStages) {
  // Taken from the real clock because the load below uses the system clock too; a fixed date would
  // leave the recent window as time passes. Only a16 gets it, hence a recentNewCount of 1.
  const std::string recent =
      common::format_rfc3339_utc(std::chrono::system_clock::now() - std::chrono::hours(24));
  // Most rows vary one thing from a passing alpha. a06 to a09 step the turnover through 0.5, 1.0,
  // 1.5 and 0. a10 to a12 vary the letter case of failed checks, and a12 also has an entry with
  // neither name nor result. a17 has an empty submission date, which does not count as submitted,
  // so submittedCount is 2 from a05 and a18. a19 has its figures only in the columns without the
  // is_ prefix.
  add({
      {"a01", std::string(kQ) + ", color='green'"},
      {"a02", std::string(kQ) + ", color='GREEN', grade='GOOD', self_correlation=0.5"},
      {"a03", std::string(kQ) + ", self_correlation=0.7"},
      {"a04", std::string(kQ) + ", submission_override=1"},
      {"a05", std::string(kQ) + ", date_submitted='2025-01-01'"},
      {"a06", "is_sharpe=1.5, is_fitness=1.2, is_turnover=0.5"},
      {"a07", "is_sharpe=1.5, is_fitness=1.2, is_turnover=1.0"},
      {"a08", "is_sharpe=1.5, is_fitness=1.2, is_turnover=1.5"},
      {"a09", "is_sharpe=1.5, is_fitness=1.2, is_turnover=0"},
      {"a10",
       std::string(kQ) + R"(, is_checks_json='[{"name":"SELF_CORRELATION","result":"FAIL"}]')"},
      {"a11",
       std::string(kQ) + R"(, is_checks_json='[{"name":"self_correlation","result":"FAIL"}]')"},
      {"a12", std::string(kQ) + R"(, is_checks_json='[{"name":"LOW_SHARPE","result":"fail"},{}]')"},
      {"a13", "is_sharpe=1.0, is_fitness=1.2, is_turnover=0.3"},
      {"a14", "is_sharpe=1.5, is_fitness=0.9, is_turnover=0.3"},
      {"a15", "color=NULL, grade=NULL, date_created=NULL"},
      {"a16", "color=NULL, grade=NULL, date_created='" + recent + "'"},
      {"a17", std::string(kQ) + ", date_submitted=''"},
      {"a18", std::string(kQ) + ", date_submitted='2025-02-01', self_correlation=0.8"},
      {"a19", "sharpe=1.3, fitness=1.1, turnover=0.2"},
      {"a20", std::string(kQ) + ", color='blue', grade='good'"},
  });
  // The totals of r1 do not add up on purpose of the case: 1 + 5 + 2 is below 10, while r2 has 5 +
  // 3 above its 5 scheduled.
  add_run("r1", "step1", 10, 1, 5, 2);
  add_run("r2", "step1", 5, 0, 5, 3);
  add_run("r3", "step2", 10, 2, 3, 1);

  const auto dashboard = must(load_stats_dashboard(db, common::system_clock()));
  EXPECT_EQ(common::json::write(dashboard.overview),
            R"({"totalAlphas":20,"qualifiedCount":11,"pendingSelfCorrelationPoolCount":11,)"
            R"("checkedSelfCorrelationCount":2,"submittableCount":2,"submittedCount":2,)"
            R"("recentNewCount":1})");
  // a15 and a16 have no figures at all, and the counts are reached only if missing figures count
  // as insufficient. Of the three alphas with a failed check just one falls under the checks
  // label, which pins how names and letter case are treated.
  EXPECT_EQ(common::json::write(dashboard.blockers),
            R"([{"label":"Sharpe 不足","value":3},{"label":"Fitness 不足","value":3},)"
            R"({"label":"Turnover 不合适","value":4},{"label":"Checks 失败","value":1},)"
            R"({"label":"Self Corr 过高","value":2}])");
  ASSERT_EQ(dashboard.color_distribution.size(), 4u);
  // Five of the twenty alphas change their colour, which leaves 15 RED. 'green' and 'GREEN' share
  // one label, and 'blue' comes out in upper case.
  EXPECT_EQ(common::json::write(dashboard.color_distribution[0]), R"({"label":"RED","value":15})");
  EXPECT_EQ(common::json::write(dashboard.color_distribution[3]), R"({"label":"BLUE","value":1})");
  // GREEN and UNSET both have 2, so their order is not fixed; sorting the two texts makes the
  // comparison independent of it.
  std::vector<std::string> middle = {common::json::write(dashboard.color_distribution[1]),
                                     common::json::write(dashboard.color_distribution[2])};
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle, (std::vector<std::string>{R"({"label":"GREEN","value":2})",
                                              R"({"label":"UNSET","value":2})"}));
  // Four alphas differ from AVERAGE: 'GOOD' and 'good', which merge into one label, and two NULLs.
  // That leaves 16 and three labels.
  EXPECT_EQ(common::json::write(dashboard.grade_distribution[0]),
            R"({"label":"AVERAGE","value":16})");
  EXPECT_EQ(dashboard.grade_distribution.size(), 3u);
  // Queued is what remains of the total after running, completed and invalid, but not below zero.
  // STEP2 gives 10 - 2 - 3 - 1 = 4; STEP1 gives 15 - 1 - 10 - 5 = -1, shown as 0. STEP3 has no
  // runs and is still listed.
  EXPECT_EQ(common::json::write(dashboard.stage_performance),
            R"([{"label":"STEP1","taskCount":2,"totalCount":15,"queuedCount":0,)"
            R"("runningCount":1,"successCount":10,"failedCount":5},{"label":"STEP2",)"
            R"("taskCount":1,"totalCount":10,"queuedCount":4,"runningCount":2,"successCount":3,)"
            R"("failedCount":1},{"label":"STEP3","taskCount":0,"totalCount":0,"queuedCount":0,)"
            R"("runningCount":0,"successCount":0,"failedCount":0}])");
  // The dashboard leaves this list empty even with alphas present; load_parameter_performance()
  // supplies the groups separately.
  EXPECT_EQ(common::json::write(dashboard).find(R"("parameterPerformance":[],"blockers":[)") !=
                std::string::npos,
            true);
}

// The statements and the workspace's indexes spell the same expressions: otherwise the
// statements still answer, but evaluate and sort every alpha.
TEST_F(StatsTest, StatementsReadTheWorkspaceIndexesWithoutSortingAlphas) {
  // Column 3 of SQLite's EXPLAIN QUERY PLAN holds the readable detail; the steps are joined with
  // "; " so that an extra step shows up as a difference.
  const auto plan = [&](const std::string& sql) {
    auto stmt = must(db.prepare("EXPLAIN QUERY PLAN " + sql));
    std::string out;
    while (must(stmt.step())) out += must(stmt.text(3)) + "; ";
    return out;
  };
  EXPECT_EQ(plan(dashboard_group_statement()), "SCAN alphas USING INDEX idx_alphas_stats_flags; ");
  // The temporary B-tree is for ORDER BY alone, so it sorts finished groups. A GROUP BY entry here
  // would mean that the alphas themselves are being sorted.
  EXPECT_EQ(plan(parameter_statement()),
            "SCAN alphas USING INDEX idx_alphas_parameter_groups; USE TEMP B-TREE FOR ORDER BY; ");
}

TEST_F(StatsTest, EmptyLibraryAndMalformedChecks) {
  const auto empty = must(load_stats_dashboard(db, common::system_clock()));
  // The first 200 characters cover the whole overview and the empty colour list. The counts must
  // be 0 and not null, although an SQL SUM over no rows gives NULL.
  EXPECT_EQ(common::json::write(empty).substr(0, 200),
            std::string(R"({"overview":{"totalAlphas":0,"qualifiedCount":0,)"
                        R"("pendingSelfCorrelationPoolCount":0,"checkedSelfCorrelationCount":0,)"
                        R"("submittableCount":0,"submittedCount":0,"recentNewCount":0},)"
                        R"("colorDistribution":[],"gradeDistribution":[],)")
                .substr(0, 200));
  for (const auto& b : empty.blockers) EXPECT_EQ(b.value, 0u);
  EXPECT_TRUE(must(load_parameter_performance(db)).empty());

  // Qualified by its figures, so that its check list is read.
  add({{"bad", std::string(kQ) + ", is_checks_json='{not json'"}});
  // One unreadable check list makes the whole load fail with SQLite's own message, instead of the
  // row being skipped.
  auto broken = load_stats_dashboard(db, common::system_clock());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "malformed JSON");
  EXPECT_FALSE(load_parameter_performance(db));
}

TEST_F(StatsTest, ParameterGroupsFromTagsAndTheirOrder) {
  std::vector<Row> rows;
  int n = 0;
  // (data set, alphas, qualified) of STEP1 groups, inserted out of order.
  const std::tuple<const char*, int, int> step1[] = {{"a", 2, 1}, {"b", 1, 1}, {"c", 4, 2},
                                                     {"d", 2, 2}, {"e", 3, 0}, {"f", 1, 0}};
  // The first `qualified` alphas of a group get the passing figures and the rest none. Region,
  // universe and neutralization are written in lower or mixed case but expected in upper case.
  for (const auto& [ds, total, qualified] : step1) {
    for (int i = 0; i < total; ++i) {
      rows.push_back({fmt::format("s{:03}", ++n),
                      fmt::format("tag='{}_USA_step1', region='usa', delay=1, universe='top3000', "
                                  "neutralization='Market'{}",
                                  ds, i < qualified ? std::string(", ") + kQ : "")});
    }
  }
  // The end of the tag decides the stage: t7 is STEP3 despite the step1 in its middle, and t3 is
  // OTHER because its 1step is not last. The data set is the text before the first underscore,
  // empty for t6. A delay that is NULL or -1 comes out as 0.
  const std::tuple<const char*, const char*> tags[] = {
      {"t1", "tag='analyst4_USA_STEP2'"},
      {"t2", "tag='pv1_USA_2step'"},
      {"t3", "tag='analyst4_1step_extra'"},
      {"t4", "tag='notag'"},
      {"t5", "tag=NULL, region=NULL, delay=NULL"},
      {"t6", "tag='_lead_step1', delay=-1"},
      {"t7", "tag='ds_step1_3step'"},
  };
  for (const auto& [id, sets] : tags) rows.push_back({id, sets});
  add(rows);

  const auto groups = must(load_parameter_performance(db));
  std::vector<std::string> lines;
  for (const auto& g : groups) {
    lines.push_back(fmt::format("{} {} {} {} {} {} {}/{} {}", g.stage_label, g.dataset_id, g.region,
                                g.delay, g.universe, g.neutralization, g.qualified_count,
                                g.total_count, g.qualified_rate));
  }
  // Within a stage the order is by qualified count, then rate, then total, each descending. So d
  // (2/2) precedes c (2/4), b (1/1) precedes a (1/2), and e (0/3) precedes f (0/1).
  const std::vector<std::string> expected = {
      "STEP1 d USA 1 TOP3000 MARKET 2/2 1",  "STEP1 c USA 1 TOP3000 MARKET 2/4 0.5",
      "STEP1 b USA 1 TOP3000 MARKET 1/1 1",  "STEP1 a USA 1 TOP3000 MARKET 1/2 0.5",
      "STEP1 e USA 1 TOP3000 MARKET 0/3 0",  "STEP1 f USA 1 TOP3000 MARKET 0/1 0",
      "STEP1  UNSET 0 UNSET UNSET 0/1 0",    "STEP2 analyst4 UNSET 0 UNSET UNSET 0/1 0",
      "STEP2 pv1 UNSET 0 UNSET UNSET 0/1 0", "STEP3 ds UNSET 0 UNSET UNSET 0/1 0",
  };
  // The two extra lines are the OTHER groups, compared at the end.
  ASSERT_EQ(lines.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            std::vector<std::string>(expected.begin(), expected.begin() + 5));
  // The last two tie on every key: the database's order.
  std::vector<std::string> ties(lines.begin() + 5, lines.begin() + 7);
  std::sort(ties.begin(), ties.end());
  // After sorting, the group with the empty data set comes first, since its second space is a
  // smaller byte than "f".
  EXPECT_EQ(ties, (std::vector<std::string>{expected[6], expected[5]}));
  std::vector<std::string> step2(lines.begin() + 7, lines.begin() + 9);
  std::sort(step2.begin(), step2.end());
  EXPECT_EQ(step2, std::vector<std::string>(expected.begin() + 7, expected.begin() + 9));
  EXPECT_EQ(lines[9], expected[9]);
  std::vector<std::string> other(lines.begin() + 10, lines.end());
  std::sort(other.begin(), other.end());
  // "notag" and the NULL tag fall into one group.
  EXPECT_EQ(other, (std::vector<std::string>{"OTHER UNSET UNSET 0 UNSET UNSET 0/2 0",
                                             "OTHER analyst4 UNSET 0 UNSET UNSET 0/1 0"}));
  // The JSON writer keeps the rate as 1.0, while the formatted lines above show the same number as
  // 1.
  EXPECT_EQ(common::json::write(groups[0]),
            R"({"stageLabel":"STEP1","datasetId":"d","region":"USA","delay":1,)"
            R"("universe":"TOP3000","neutralization":"MARKET","totalCount":2,)"
            R"("qualifiedCount":2,"qualifiedRate":1.0})");
}

}  // namespace
}  // namespace signalyard::app_service::stats
