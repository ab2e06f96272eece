// The stage runner's small rules: failure texts, waits, the poll snapshot, qualification and
// naming, the registry, and the compare-and-set writes of the run store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_service/stage_runner/executor.h"
#include "app_service/stage_runner/run_control.h"
#include "app_service/stage_runner/run_registry.h"
#include "app_service/stage_runner/run_store.h"
#include "app_service/stage_runner/stage_runner_test_world.h"

namespace signalyard::app_service::stage_runner {
namespace {

using std::chrono::milliseconds;
using testing::must;

TEST(RunnerRulesTest, FailureTextForms) {
  // One value is changed step by step to reach all four forms: the brackets appear only when there
  // is a status or a detail, and the status comes first.
  BrainRequestFailure f{.message = "m"};
  EXPECT_EQ(format_brain_request_failure(f), "m");
  f.detail = "d";
  EXPECT_EQ(format_brain_request_failure(f), "m (detail: d)");
  f.status = 429;
  EXPECT_EQ(format_brain_request_failure(f), "m (status: 429, detail: d)");
  f.detail.reset();
  EXPECT_EQ(format_brain_request_failure(f), "m (status: 429)");
}

TEST(RunnerRulesTest, QuotaAndOutageWaits) {
  const RunnerTiming t;
  struct Case {
    std::optional<double> retry_after;
    std::optional<std::int32_t> reset;
    std::int64_t seconds;
  };
  // Waits are whole seconds, rounded up: 2.2 gives 3. A retry_after of 0 or less counts as absent,
  // so {0, 7} uses the reset and gives 7. With neither usable the wait is 5, which is a fallback
  // and not a minimum, as the 3 shows. 7200 and 1e9 are both cut to 1800.
  const Case quota[] = {
      {2.2, std::nullopt, 3}, {std::nullopt, 0, 5},      {std::nullopt, 7200, 1800}, {0, 7, 7},
      {0, std::nullopt, 5},   {1e9, std::nullopt, 1800}, {-4, std::nullopt, 5}};
  for (const auto& c : quota) EXPECT_EQ(quota_wait_seconds(t, c.retry_after, c.reset), c.seconds);
  // The wait doubles with each attempt from 5000 ms: attempt 5 gives 5000 * 16 = 80000. Attempt 9
  // would give 1280000 and is cut to 120000.
  EXPECT_EQ(outage_wait(t, std::nullopt, 1), milliseconds(5000));
  EXPECT_EQ(outage_wait(t, std::nullopt, 2), milliseconds(10000));
  EXPECT_EQ(outage_wait(t, std::nullopt, 5), milliseconds(80000));
  EXPECT_EQ(outage_wait(t, std::nullopt, 9), milliseconds(120000));
  // A wait named by the server replaces the doubling, which would give 20000 ms at attempt 3, and
  // has its own higher cap of 1800 seconds.
  EXPECT_EQ(outage_wait(t, 2.0, 3), milliseconds(2000));
  EXPECT_EQ(outage_wait(t, 1e9, 3), milliseconds(1800000));
  EXPECT_TRUE(is_platform_outage_status(408));
  EXPECT_TRUE(is_platform_outage_status(429));
  EXPECT_TRUE(is_platform_outage_status(503));
  EXPECT_FALSE(is_platform_outage_status(400));
  EXPECT_FALSE(is_platform_outage_status(404));
  using common::ErrorKind;
  // A face check is kept apart from outages and has its own test, because waiting alone would not
  // complete it.
  EXPECT_FALSE(is_platform_outage_error(common::Error(ErrorKind::kFaceCheck, "face")));
  EXPECT_TRUE(is_biometric_required_error(common::Error(ErrorKind::kFaceCheck, "face")));
  // Added context wraps the message but keeps the error's kind, and the kind is what decides here.
  EXPECT_TRUE(is_platform_outage_error(
      common::Error(ErrorKind::kTransport, "reset").context("failed to call POST /simulations")));
  EXPECT_TRUE(is_platform_outage_error(common::Error(ErrorKind::kTimeout, "slow")));
  // A rejected login counts as an outage too, whatever its text says, whereas an error made
  // without a kind, as in the last line, does not.
  EXPECT_TRUE(is_platform_outage_error(common::Error(ErrorKind::kRejected, "wrong password")));
  EXPECT_FALSE(is_platform_outage_error(common::Error(ErrorKind::kInvalidInput, "bad url")));
  EXPECT_FALSE(is_platform_outage_error(common::Error("parse")));
}

TEST(RunnerRulesTest, PollSnapshots) {
  struct Case {
    const char* body;
    const char* status;  // nullptr: unreadable
  };
  // Status words match in any letter case. An answer with an id but no status counts as completed,
  // and an unrecognised status becomes "error", not "progress". Progress of the wrong type makes
  // the whole answer unreadable.
  const Case cases[] = {
      {R"({"progress":0.25})", "progress"},
      {R"({"id":"S1","status":"COMPLETE","alpha":"A1"})", "completed"},
      {R"({"id":"S1","status":"completed"})", "completed"},
      {R"({"id":"S1"})", "completed"},
      {R"({"id":"S1","status":"Warning","alpha":"A1"})", "warning"},
      {R"({"id":"S1","status":"ERROR"})", "error"},
      {R"({"id":"S1","status":"FAILED"})", "error"},
      {R"({"id":"S1","status":"UNKNOWN"})", "error"},
      {"not json", nullptr},
      {R"({"progress":"half"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto snapshot = wqb::client::read_simulation_poll_answer(c.body, "S1");
    if (!c.status) {
      ASSERT_FALSE(snapshot);
      // Broken JSON and a wrong field type give the same text, which names the request by the id
      // passed in and not the cause.
      EXPECT_EQ(snapshot.error().message(), "failed to parse GET /simulations/S1 response");
      continue;
    }
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(snapshot->status, c.status);
  }
}

// Metrics passed as nullopt stay unset inside a metrics block that is always present. An alpha
// without any block has to be built directly, as the last qualification case does.
wqb::client::BrainAlpha alpha_with(std::optional<double> sharpe, std::optional<double> fitness,
                                   std::optional<double> turnover,
                                   std::vector<std::pair<std::string, std::string>> checks = {}) {
  wqb::client::BrainAlpha alpha;
  alpha.id = "A1";
  wqb::client::AlphaPerformanceDto is;
  is.sharpe = sharpe;
  is.fitness = fitness;
  is.turnover = turnover;
  for (auto& [name, result] : checks) {
    wqb::client::AlphaCheckDto check;
    check.name = name;
    check.result = result;
    is.checks.push_back(check);
  }
  alpha.is_metrics = is;
  return alpha;
}

TEST(RunnerRulesTest, QualificationRule) {
  struct Case {
    wqb::client::BrainAlpha alpha;
    bool qualified;
  };
  const double nan = std::nan("");
  // Sharpe 1.25 and fitness 1.0 just pass. Turnover up to 1 is read as a fraction and above that
  // as a percentage, so 1.0 means 100 % and fails, while 35 passes and 70 is still allowed. NaN
  // must fail, though every comparison with it is false, so a test for "too low" alone would let
  // it through. A failed SELF_CORRELATION is ignored; elsewhere "fail" counts in any letter case,
  // but "FAILED" does not.
  const Case cases[] = {
      {alpha_with(1.25, 1.0, 0.05), true},
      {alpha_with(1.24, 1.0, 0.05), false},
      {alpha_with(1.3, 0.99, 0.05), false},
      {alpha_with(2, 2, 0.005), false},  // 0.5 %
      {alpha_with(2, 2, 1.0), false},    // 100 %
      {alpha_with(2, 2, 35), true},      // 35 %
      {alpha_with(2, 2, 70), true},
      {alpha_with(nan, 2, 0.3), false},
      {alpha_with(2, 2, std::nullopt), false},
      {alpha_with(2, 2, 0.3, {{"SELF_CORRELATION", "FAIL"}}), true},
      {alpha_with(2, 2, 0.3, {{"LOW_SHARPE", "fail"}}), false},
      {alpha_with(2, 2, 0.3, {{"LOW_SHARPE", "FAILED"}}), true},
      {wqb::client::BrainAlpha{}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(is_qualified_alpha(cases[i].alpha), cases[i].qualified) << i;
  }
}

TEST(RunnerRulesTest, NamesTagsAndShortRunIds) {
  StepRun run;
  run.step_name = "step2";
  run.dataset_id = " analyst4 ";
  run.region = " usa ";
  // The dataset and region are trimmed and the region is put in upper case; the name is the alpha
  // id followed by the tag.
  const auto m = build_alpha_metadata(run, "aB1", alpha_with(2.3, 1.9, 0.3));
  EXPECT_EQ(m.name, "aB1_analyst4_USA_step2");
  EXPECT_EQ(m.tag, "analyst4_USA_step2");
  EXPECT_EQ(m.color, "BLUE");
  const auto applied = apply_alpha_metadata(alpha_with(1, 1, 1), m);
  EXPECT_EQ(applied.name, m.name);
  EXPECT_EQ(applied.tags, std::vector<std::string>{m.tag});
  EXPECT_EQ(first_characters("step1-run-1797493215092127995", 8), "step1-ru");
  // Counts characters, not bytes: five Chinese characters and "-12" make eight. Eight bytes would
  // end inside the third character, as each takes three bytes in UTF-8.
  EXPECT_EQ(first_characters("阶段一运行-123456", 8), "阶段一运行-12");
  EXPECT_EQ(first_characters("abc", 8), "abc");
}

TEST(RunRegistryTest, OneLiveLoopPerRunStopAndShutdown) {
  RunRegistry registry;
  // Atomic because the loops add to it from their own threads while the test goes on.
  std::atomic<int> ran{0};
  auto wait_for_stop = [&](std::stop_token stop) {
    ++ran;
    while (!stop.stop_requested()) std::this_thread::sleep_for(milliseconds(1));
  };
  ASSERT_TRUE(registry.start("r1", wait_for_stop));
  // Refused because a loop for r1 is still live; the final count of 2 shows that its body never
  // ran.
  EXPECT_FALSE(registry.start("r1", wait_for_stop));
  ASSERT_TRUE(registry.start("r2", wait_for_stop));
  EXPECT_TRUE(registry.is_live("r1"));
  // No stop has been asked for, so the wait runs out and returns false; waiting does not end a
  // loop by itself.
  EXPECT_FALSE(registry.wait_until_ended("r1", milliseconds(20)));
  registry.request_stop("r1");
  EXPECT_TRUE(registry.wait_until_ended("r1", milliseconds(5000)));
  EXPECT_FALSE(registry.is_live("r1"));
  // An ended run's id can be started again. An exception leaving a thread's function would
  // terminate the process, so the registry has to catch it and count the loop as ended.
  EXPECT_TRUE(registry.start("r1", [](std::stop_token) { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(registry.wait_until_ended("r1", milliseconds(5000)));
  // Nobody stopped r2, so shutdown must ask it to stop as well as wait for it. After that the
  // registry takes no new loops.
  EXPECT_TRUE(registry.shutdown(milliseconds(5000)));
  EXPECT_FALSE(registry.is_live("r2"));
  EXPECT_FALSE(registry.start("r3", wait_for_stop));
  EXPECT_EQ(ran.load(), 2);
}

TEST(RunStoreCompareAndSetTest, WritesHappenOnlyFromTheExpectedStatus) {
  testing::RunnerWorld w;
  w.add_pool("p1", {"a", "b"});
  auto two_jobs = w.new_run("p1", 2);
  two_jobs.n_jobs = 2;  // a pass takes both expressions
  const std::string id = must(create_step_run(w.paths, std::move(two_jobs), 8)).task.id;
  // A new run is queued, not running, so both writes report false without an error and change
  // nothing. An unknown run id below gives the same false.
  EXPECT_FALSE(must(update_running_run_stage(w.paths, id, "x")));
  EXPECT_FALSE(must(transition_step_run_status(
      w.paths, id, {run_status::kRunning}, run_status::kCompleted, "done", true, std::nullopt)));
  EXPECT_TRUE(must(transition_step_run_status(w.paths, id, {run_status::kQueued},
                                              run_status::kRunning, "go", false, std::nullopt)));
  EXPECT_TRUE(must(update_running_run_stage(w.paths, id, "x")));
  EXPECT_FALSE(must(transition_step_run_status(w.paths, "missing", {run_status::kRunning},
                                               run_status::kStopped, "s", true, std::nullopt)));

  auto run = must(load_step_run(w.paths, id));
  RunCounterCache cache(*run);
  auto rows = must(begin_run_pass(w.paths, id)).rows;
  ASSERT_EQ(rows.size(), 2u);
  ExpressionStatusUpdate u;
  u.row_id = rows[0].id;
  u.expression = rows[0].expression;
  u.sequence_no = rows[0].sequence_no;
  u.old_status = "pending";
  u.new_status = "running";
  u.simulation_id = "S9";
  // This is compared with the stored row, while old_status only tells which counter to lower.
  u.expected_stored_status = "pending";
  EXPECT_TRUE(must(update_run_expression_status_if(w.paths, cache, u)));
  // A second write expecting "pending" finds "running": nothing changes, not even the cache.
  u.new_status = "invalid";
  EXPECT_FALSE(must(update_run_expression_status_if(w.paths, cache, u)));
  EXPECT_EQ(must(cache.lock())->total_invalid, 0u);
  EXPECT_EQ(must(cache.lock())->total_running, 1u);
  EXPECT_TRUE(must(write_running_run_progress(w.paths, id, cache)));
  EXPECT_EQ(w.one("SELECT total_running FROM step_runs"), "1");

  must(stop_step_run_records(w.paths, id, kStoppedRunStage, stop_reason::kStoppedByUser));
  // Set by hand so that the false below comes from the run being stopped and not from there being
  // nothing to write.
  must(cache.lock())->dirty = true;
  EXPECT_FALSE(must(write_running_run_progress(w.paths, id, cache)));
  // The cache still says one running, but the stop has already stored 0, and the late counter
  // write must not undo that.
  EXPECT_EQ(w.one("SELECT status || '|' || total_running FROM step_runs"), "stopped|0");
  // A simulation id that arrives after the stop is still stored, and the row stays stopped.
  must(store_expression_simulation_id(w.paths, rows[1].id, "S10"));
  EXPECT_EQ(w.one("SELECT status || '|' || simulation_id FROM step_run_expressions WHERE id = '" +
                  rows[1].id + "'"),
            "stopped|S10");
}

TEST(RunControlTest, ResumeOutcomes) {
  testing::RunnerWorld w;
  w.add_pool("p1", {"a", "b", "c"});
  const std::string id = must(create_step_run(w.paths, w.new_run("p1", 3), 8)).task.id;
  // A queued run already counts as active, so there is nothing to resume.
  EXPECT_EQ(must(resume_step_run_records(w.paths, id, 8)), ResumeOutcome::kActive);
  EXPECT_EQ(must(resume_step_run_records(w.paths, "nope", 8)), ResumeOutcome::kMissing);
  must(stop_step_run_records(w.paths, id, kStoppedRunStage, stop_reason::kStoppedByUser));
  // With no room for an active run the resume is refused and the row stays untouched, its stop
  // reason included.
  EXPECT_EQ(must(resume_step_run_records(w.paths, id, 0)), ResumeOutcome::kLimitReached);
  EXPECT_EQ(w.status(id), "stopped");
  EXPECT_EQ(w.one("SELECT stop_reason FROM step_runs"), stop_reason::kStoppedByUser);
  // A limit of 1 is enough, as the stopped run does not count against it. Resuming queues the run
  // and clears its finish time and stop reason.
  EXPECT_EQ(must(resume_step_run_records(w.paths, id, 1)), ResumeOutcome::kResumed);
  EXPECT_EQ(w.one("SELECT status || '|' || COALESCE(finished_at, '-') FROM step_runs"), "queued|-");
  EXPECT_EQ(w.one("SELECT stop_reason IS NULL FROM step_runs"), "1");
  // The run is stopped again, but all its expressions are done, so a resume would find no work.
  w.exec_sql(
      "UPDATE step_runs SET status = 'stopped'; UPDATE step_run_expressions SET status = "
      "'completed'");
  EXPECT_EQ(must(resume_step_run_records(w.paths, id, 8)), ResumeOutcome::kNothingToResume);
  // The expressions are the same as in the step before, yet the outcome differs, so the run's own
  // status is looked at before its expressions.
  w.exec_sql("UPDATE step_runs SET status = 'completed'");
  EXPECT_EQ(must(resume_step_run_records(w.paths, id, 8)), ResumeOutcome::kCompleted);
}

}  // namespace
}  // namespace signalyard::app_service::stage_runner
