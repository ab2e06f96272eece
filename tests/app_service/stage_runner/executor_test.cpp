// The run loop against the fake platform: whole runs, the submission and poll outcomes, task
// errors and the end of a run by outage or face check. Waits are skipped on a moving clock.
#include "app_service/stage_runner/executor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_service/stage_runner/run_control.h"
#include "app_service/stage_runner/stage_runner_test_world.h"

namespace signalyard::app_service::stage_runner {
namespace {

using fakes::FakeAnswer;
using fakes::finished;
using fakes::progress;
using fakes::raw;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RunnerWorld;

// The exact request text for an expression, compared byte for byte, so the key order and number
// formats count. The expression is inserted without JSON escaping and must therefore contain no
// quote or backslash.
std::string body_for(const std::string& expression) {
  return R"({"type":"REGULAR","settings":{"instrumentType":"EQUITY","region":"USA",)"
         R"("universe":"TOP3000","delay":1,"decay":5,"neutralization":"SUBINDUSTRY",)"
         R"("truncation":0.08,"pasteurization":"ON","unitHandling":"VERIFY","nanHandling":"ON",)"
         R"("language":"FASTEXPR","visualization":false,"testPeriod":"P1Y"},"regular":")" +
         expression + R"("})";
}

// The plain successful run, checked from every side: the requests the platform received, the rows
// stored, the notifications sent and the events emitted.
TEST(RunLoopTest, ThreeExpressionsRunToCompletionWithExactRequestsAndTotals) {
  RunnerWorld w;
  const std::vector<std::string> exprs = {"rank(a)", "rank(b)", "rank(c)"};
  const std::string run_id = w.start(exprs);
  ASSERT_TRUE(w.wait_end(run_id));

  EXPECT_EQ(w.status(run_id), "completed");
  EXPECT_EQ(w.one("SELECT current_stage FROM step_runs"), "本轮任务已全部跑完");
  const auto posts = w.brain.requests_to("POST", "/simulations");
  ASSERT_EQ(posts.size(), 3u);
  std::vector<std::string> bodies;
  for (const auto& p : posts) bodies.push_back(p.body);
  // Sorted because the order in which the expressions are posted is not part of what this test
  // requires.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{body_for("rank(a)"), body_for("rank(b)"),
                                              body_for("rank(c)")}));
  for (const auto& patch : w.brain.requests_to("PATCH", "/alphas/{id}")) {
    const auto body = nlohmann::json::parse(patch.body);
    const std::string id = patch.path.substr(std::string("/alphas/").size());
    // The name is the alpha's id followed by the tag, so the id taken from the request path has to
    // reappear in the body.
    EXPECT_EQ(body["name"], id + "_analyst4_USA_step1");
    EXPECT_EQ(body["tags"], nlohmann::json::array({"analyst4_USA_step1"}));
    EXPECT_TRUE(body["category"].is_null());
  }
  // Without this count, the loop above would also pass if no PATCH had been sent at all.
  EXPECT_EQ(w.brain.count("PATCH", "/alphas/{id}"), 3u);
  // The stored rows carry the name, tag and colour the run gave them.
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM alphas WHERE name = alpha_id || '_analyst4_USA_step1' "
                  "AND tag = 'analyst4_USA_step1' AND color = 'GREEN'"),
            "3");
  // Each stored alpha is counted once, as qualified or as unqualified, so the two counters add up
  // to the number of rows.
  EXPECT_EQ(w.one("SELECT total_qualified + total_unqualified FROM step_runs"),
            w.one("SELECT COUNT(*) FROM alphas"));
  ASSERT_EQ(w.notes->qualified().size(), 3u);
  // The notification about a qualified alpha carries the first eight characters of the run id,
  // while the one about completion further down carries the whole id.
  EXPECT_EQ(w.notes->qualified().back().run_id, run_id.substr(0, 8));
  EXPECT_EQ(w.notes->qualified().back().qualified_so_far, 3u);
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM step_run_expressions WHERE status = 'completed' "
                  "AND alpha_id IS NOT NULL AND simulation_id IS NOT NULL"),
            "3");
  const std::string stored = w.totals(run_id);
  EXPECT_EQ(stored, "3/0/3/0/0/3");
  // The totals kept on the run have to agree with the recount. The other tests repeat this
  // comparison, since a counter that is missed or raised twice on some path shows up here.
  EXPECT_EQ(w.recounted(run_id), stored);
  ASSERT_EQ(w.notes->completed().size(), 1u);
  EXPECT_EQ(w.notes->completed()[0].run_id, run_id);
  EXPECT_EQ(w.notes->completed()[0].completed_count, 3u);
  EXPECT_TRUE(w.notes->failed().empty());
  const auto names = w.events.names();
  EXPECT_EQ(names.front(), "step1:runs-updated");
  EXPECT_EQ(names.back(), "task-concurrency-updated");
  // Counts acceptances per expression, so one posted twice could not hide behind another that was
  // left out.
  for (const auto& e : exprs) EXPECT_EQ(w.sims->accepted_for(e), 1u) << e;
}

// One expression's run with the POST answers scripted first.
struct SubmitCase {
  const char* name;
  // Given to the first POSTs in this order; after them the platform accepts normally. A case that
  // completes therefore has one POST more than it has answers, and a case that ends in a verdict
  // has exactly as many.
  std::vector<FakeAnswer> answers;
  const char* row_status;
  const char* failure_reason;  // nullptr: not checked
  const char* last_error;      // nullptr: not checked
  std::size_t posts;
  // Checked against the sleeper's record of requested waits, as the clock is moved on instead of
  // real time passing.
  std::optional<milliseconds> wait;  // a wait that must have been taken
};

FakeAnswer detail(int status, const std::string& text) {
  return FakeAnswer::json(nlohmann::json{{"detail", text}}.dump(), status);
}

// Separates the answers that end an expression from those that merely delay it. Verdicts and
// unusable acceptances finish the row at once, while quota refusals and outages lead to a wait and
// another POST.
TEST(RunLoopTest, SubmissionOutcomes) {
  FakeAnswer reset = FakeAnswer::json(R"({"detail":"x"})", 503);
  // The connection closes before the first byte, so the client sees neither the 503 nor the body,
  // only a broken connection.
  reset.close_after_bytes = 0;
  FakeAnswer no_location = FakeAnswer::with_status(201);
  FakeAnswer slash_location = FakeAnswer::with_status(201);
  // The simulation id is the part after the last slash, which is missing here, so this counts as
  // having no Location at all.
  slash_location.header("Location", "/simulations/");
  // Waits are in whole seconds, rounded up: a Retry-After of 2.2 becomes 3 s. Without the header
  // the wait is 5 s, and a second outage in a row doubles it to 10 s. A 403 leads to a new login
  // only when its text speaks of credentials, and a 401 gets one new login before it becomes a
  // verdict.
  const std::vector<SubmitCase> cases = {
      {"credentials phrase: one re-login and resend",
       {detail(403, "Incorrect authentication credentials.")},
       "completed",
       nullptr,
       nullptr,
       2,
       std::nullopt},
      {"403 without a phrase is a verdict",
       {detail(403, "Not allowed.")},
       "invalid",
       "Not allowed.",
       "POST /simulations returned error status (status: 403, detail: Not allowed.)",
       1,
       std::nullopt},
      {"401 again after the re-login is a verdict",
       {FakeAnswer::json(R"({"detail":"no"})", 401), FakeAnswer::json(R"({"detail":"no"})", 401)},
       "invalid",
       "no",
       "POST /simulations returned error status (status: 401, detail: no)",
       2,
       std::nullopt},
      {"plain text refusal keeps the text",
       {FakeAnswer::text("Bad expression", 400)},
       "invalid",
       "Bad expression",
       "POST /simulations returned error status (status: 400, detail: Bad expression)",
       1,
       std::nullopt},
      {"quota: retry-after 2.2 waits 3 s",
       {detail(429, "CONCURRENT_SIMULATION_LIMIT_EXCEEDED").header("Retry-After", "2.2")},
       "completed",
       nullptr,
       nullptr,
       2,
       milliseconds(3000)},
      {"quota without headers waits 5 s",
       {detail(429, "SIMULATION_LIMIT_EXCEEDED")},
       "completed",
       nullptr,
       nullptr,
       2,
       milliseconds(5000)},
      {"429 without a quota code is an outage",
       {detail(429, "slow down").header("Retry-After", "7")},
       "completed",
       nullptr,
       nullptr,
       2,
       milliseconds(7000)},
      {"503 is an outage",
       {detail(503, "down")},
       "completed",
       nullptr,
       nullptr,
       2,
       milliseconds(5000)},
      {"408 is an outage",
       {FakeAnswer::with_status(408)},
       "completed",
       nullptr,
       nullptr,
       2,
       milliseconds(5000)},
      {"a reset connection is an outage",
       {reset},
       "completed",
       nullptr,
       nullptr,
       2,
       milliseconds(5000)},
      {"two outages double the wait",
       {detail(502, "a"), detail(504, "b")},
       "completed",
       nullptr,
       nullptr,
       3,
       milliseconds(10000)},
      {"no Location",
       {no_location},
       "submit_failed",
       "平台没有返回回测编号",
       "平台没有返回回测编号，无法继续查询结果",
       1,
       std::nullopt},
      {"Location ending in a slash",
       {slash_location},
       "submit_failed",
       "平台没有返回回测编号",
       nullptr,
       1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so that scripted answers, request counts and rows do not carry
    // over. The single-row queries below rely on there being one run with one expression.
    RunnerWorld w;
    for (const auto& a : c.answers) w.brain.script("POST", "/simulations", a);
    const std::string run_id = w.start({"rank(x)"});
    ASSERT_TRUE(w.wait_end(run_id));
    // The run completes even when its expression fails: a verdict concerns that row and does not
    // stop the loop.
    EXPECT_EQ(w.status(run_id), "completed");
    EXPECT_EQ(w.one("SELECT status FROM step_run_expressions"), c.row_status);
    if (c.failure_reason) {
      EXPECT_EQ(w.one("SELECT failure_reason FROM step_run_expressions"), c.failure_reason);
    }
    if (c.last_error) {
      EXPECT_EQ(w.one("SELECT last_error FROM step_run_expressions"), c.last_error);
    }
    EXPECT_EQ(w.brain.count("POST", "/simulations"), c.posts);
    if (c.wait) {
      EXPECT_TRUE(w.sleeper->waited(*c.wait));
    }
    EXPECT_EQ(w.recounted(run_id), w.totals(run_id));
  }
}

TEST(RunLoopTest, AFailedReloginIsAnOutageNotAVerdict) {
  RunnerWorld w;
  // Logged in; then the platform forgets the session and refuses the re-login once.
  ASSERT_TRUE(wqb::session::authorized_brain_session(w.context));
  // The session was opened above on purpose. Otherwise the scripted 503 below would meet the first
  // login and not the renewed one that this 401 causes.
  w.brain.script("POST", "/simulations", detail(401, "Incorrect authentication credentials."));
  w.brain.script("POST", "/authentication", detail(503, "busy"), 1);
  const std::string run_id = w.start({"rank(x)"});
  ASSERT_TRUE(w.wait_end(run_id));
  EXPECT_EQ(w.status(run_id), "completed");
  EXPECT_EQ(w.one("SELECT status FROM step_run_expressions"), "completed");
  // The expression is accepted once in the end: the failed login cost a delay, not the expression,
  // and did not lead to a duplicate.
  EXPECT_EQ(w.sims->accepted_for("rank(x)"), 1u);
}

// One expression whose simulations live the given lives.
struct PollCase {
  const char* name;
  // One life for each accepted simulation: the first belongs to S1 and the second to S2, which
  // exists only after a resubmission. When a life runs out, its last answer is repeated, so a
  // single progress value is a simulation that has stalled.
  std::vector<fakes::SimulationLife> lives;
  const char* row_status;
  const char* failure_reason;  // nullptr: not checked
  const char* last_error;      // nullptr: not checked
  std::size_t posts;
  // Separate from alphas_stored because the id is recorded even when the alpha itself cannot be
  // fetched, as in the case of GONE.
  bool alpha_id_set;
  int alphas_stored;  // and counted as qualified or not
};

TEST(RunLoopTest, PollOutcomes) {
  // A first stall leads to one new POST and a second stall ends the expression, hence two POSTs.
  // Adding 1e-17 to 0.5 is lost in a double, whose next value lies about 1e-16 higher, so both
  // polls report the same progress. A finished simulation without a usable alpha is polled again
  // up to a bound, while ERROR and FAILED end the row immediately.
  const std::vector<PollCase> cases = {
      {"stalled twice: one resubmission, then invalid",
       {{progress(0.1)}, {progress(0.25)}},
       "invalid",
       "平台回测长时间没有进展，自动重试后仍未恢复",
       "simulation progress stalled twice, simulation_id=S2, progress=0.25",
       2,
       false,
       0},
      {"a change of 1e-17 is no change",
       {{progress(0.5), progress(0.5 + 1e-17)}, {progress(0)}},
       "invalid",
       "平台回测长时间没有进展，自动重试后仍未恢复",
       nullptr,
       2,
       false,
       0},
      {"a stall resubmission that finishes",
       {{progress(0.1)}, {progress(0.3), finished("COMPLETE", "*")}},
       "completed",
       nullptr,
       nullptr,
       2,
       true,
       1},
      {"WARNING with an alpha: stored, counted, invalid",
       {{progress(0.2), finished("warning", "*", "low sharpe")}},
       "invalid",
       "low sharpe",
       "simulation returned warning, simulation_id=S1, status=warning, message=low sharpe",
       1,
       true,
       1},
      {"ERROR without a message",
       {{finished("ERROR", std::nullopt)}},
       "invalid",
       "ERROR",
       "simulation returned business error, simulation_id=S1, status=ERROR, message=",
       1,
       false,
       0},
      {"FAILED is an error, not awaited",
       {{finished("FAILED", std::nullopt, "boom")}},
       "invalid",
       "boom",
       "simulation returned business error, simulation_id=S1, status=FAILED, message=boom",
       1,
       false,
       0},
      {"no alpha id until the bound",
       {{finished("COMPLETE", std::nullopt)}},
       "invalid",
       "平台回测已结束，但一直拿不到 Alpha 结果",
       "simulation finished without a usable alpha, simulation_id=S1, alpha_id=",
       1,
       false,
       0},
      {"an alpha that cannot be fetched until the bound",
       {{finished("COMPLETE", std::string("GONE"))}},
       "invalid",
       "平台回测已结束，但一直拿不到 Alpha 结果",
       "simulation finished without a usable alpha, simulation_id=S1, alpha_id=GONE",
       1,
       true,
       0},
      {"500 then progress: the same simulation, no second POST",
       {{raw(FakeAnswer::json(R"({"detail":"oops"})", 500)), progress(0.4),
         finished("COMPLETE", "*")}},
       "completed",
       nullptr,
       nullptr,
       1,
       true,
       1},
      {"a late alpha id",
       {{finished("COMPLETE", std::nullopt), finished("COMPLETE", std::nullopt),
         finished("COMPLETE", "*")}},
       "completed",
       nullptr,
       nullptr,
       1,
       true,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerWorld w;
    // The lives have to be in place before the run starts, since its first POST takes the first of
    // them.
    w.sims->set_lives("rank(x)", c.lives);
    const std::string run_id = w.start({"rank(x)"});
    ASSERT_TRUE(w.wait_end(run_id));
    EXPECT_EQ(w.status(run_id), "completed");
    EXPECT_EQ(w.one("SELECT status FROM step_run_expressions"), c.row_status);
    if (c.failure_reason) {
      EXPECT_EQ(w.one("SELECT failure_reason FROM step_run_expressions"), c.failure_reason);
    }
    if (c.last_error) {
      EXPECT_EQ(w.one("SELECT last_error FROM step_run_expressions"), c.last_error);
    }
    EXPECT_EQ(w.brain.count("POST", "/simulations"), c.posts);
    EXPECT_EQ(w.one("SELECT alpha_id IS NOT NULL FROM step_run_expressions"),
              c.alpha_id_set ? "1" : "0");
    EXPECT_EQ(w.one("SELECT COUNT(*) FROM alphas"), std::to_string(c.alphas_stored));
    // Counters and rows must move together. The WARNING case shows why this is checked apart from
    // the row status: its expression is invalid, yet the alpha is stored and counted.
    EXPECT_EQ(w.one("SELECT total_qualified + total_unqualified FROM step_runs"),
              std::to_string(c.alphas_stored));
    EXPECT_EQ(w.recounted(run_id), w.totals(run_id));
  }
}

// A 404 on a poll is neither an outage nor a verdict on the expression. It uses up one of three
// attempts, and each new attempt asks for the same simulation instead of paying for another.
TEST(RunLoopTest, TaskErrorsPollTheSameSimulationAndTheThirdGivesUp) {
  RunnerWorld w;
  w.sims->set_lives("rank(x)", {{fakes::raw(FakeAnswer::json(R"({"detail":"gone"})", 404))}});
  const std::string run_id = w.start({"rank(x)"});
  ASSERT_TRUE(w.wait_end(run_id));
  EXPECT_EQ(w.status(run_id), "completed");
  EXPECT_EQ(w.brain.count("POST", "/simulations"), 1u);
  // Three polls for three attempts: the answer is not asked for again after the third error.
  EXPECT_EQ(w.sims->polls_of("S1"), 3u);
  EXPECT_EQ(w.one("SELECT status || '|' || retry_count || '|' || failure_reason || '|' || "
                  "last_error || '|' || simulation_id FROM step_run_expressions"),
            "invalid|3|自动重试 3 次后仍然失败，已归到失败列表|"
            "GET /simulations/S1 returned HTTP 404|S1");
}

// Outages are counted for the run as a whole: ten in a row end it although it has two expressions,
// and the POST count is ten, not twenty.
TEST(RunLoopTest, TenOutagesInARowStopTheRun) {
  RunnerWorld w;
  w.brain.script("POST", "/simulations", detail(503, "down"), 10);
  const std::string run_id = w.start({"rank(x)", "rank(y)"});
  ASSERT_TRUE(w.wait_end(run_id));
  EXPECT_EQ(w.status(run_id), "stopped");
  EXPECT_EQ(w.one("SELECT current_stage FROM step_runs"), kOutageRunStage);
  EXPECT_EQ(w.one("SELECT stop_reason FROM step_runs"), stop_reason::kBrainOutage);
  EXPECT_EQ(w.brain.count("POST", "/simulations"), 10u);
  // Both rows become stopped rather than invalid, because an outage says nothing about the
  // expressions themselves.
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM step_run_expressions WHERE status = 'stopped'"), "2");
  EXPECT_EQ(w.one("SELECT finished_at IS NOT NULL FROM step_runs"), "1");
  ASSERT_EQ(w.notes->failed().size(), 1u);
  EXPECT_EQ(w.notes->failed()[0].reason, kOutageRunStage);
  // The waits grew and stayed bounded.
  EXPECT_TRUE(w.sleeper->waited(milliseconds(5000)));
  // Doubling from 5 s gives 10, 20, 40 and 80 s; the next step would be 160 s and is cut to 120 s.
  // A wait of 240 s would mean that the bound itself had been doubled.
  EXPECT_TRUE(w.sleeper->waited(milliseconds(120000)));
  EXPECT_FALSE(w.sleeper->waited(milliseconds(240000)));
  EXPECT_EQ(w.recounted(run_id), w.totals(run_id));
}

TEST(RunLoopTest, AnOutageBetweenOtherAnswersDoesNotAccumulate) {
  RunnerWorld w;
  // Nine outages, an accepted POST, nine more on the poll: never ten in a row.
  w.brain.script("POST", "/simulations", detail(503, "down"), 9);
  // With the two 502 answers the run meets eleven outages in all, more than the ten that stop it.
  // The accepted POST and the progress answer come in between and reset the count, so the second
  // streak reaches just two.
  w.sims->set_lives("rank(x)", {{progress(0.1), raw(FakeAnswer::with_status(502)),
                                 raw(FakeAnswer::with_status(502)), finished("COMPLETE", "*")}});
  const std::string run_id = w.start({"rank(x)"});
  ASSERT_TRUE(w.wait_end(run_id));
  EXPECT_EQ(w.status(run_id), "completed");
  // COALESCE is needed because joining a NULL in SQLite makes the whole text NULL, and a completed
  // row has no failure reason.
  EXPECT_EQ(w.one("SELECT status || '|' || COALESCE(failure_reason, '-') FROM "
                  "step_run_expressions"),
            "completed|-");
}

TEST(RunLoopTest, TheFaceCheckPausesTheRun) {
  RunnerWorld w;
  ASSERT_TRUE(wqb::session::authorized_brain_session(w.context));
  // Switched on after the first login, so the face check is met in the middle of the run, when the
  // 401 scripted below forces a new login.
  w.brain.update_account(testing::kRunnerUser,
                         [](fakes::FakeBrainAccount& a) { a.face_check = true; });
  w.brain.script("POST", "/simulations", detail(401, "Incorrect authentication credentials."));
  const std::string run_id = w.start({"rank(x)", "rank(y)"});
  ASSERT_TRUE(w.wait_end(run_id));
  EXPECT_EQ(w.status(run_id), "waiting_biometric");
  EXPECT_EQ(w.one("SELECT current_stage FROM step_runs"), kBiometricPauseText);
  EXPECT_EQ(w.one("SELECT stop_reason FROM step_runs"), stop_reason::kFaceCheck);
  // Both rows are put aside as stopped, including the one whose POST was refused, and neither is
  // marked as failed.
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM step_run_expressions WHERE status = 'stopped'"), "2");
  // Just the refused POST: nothing is resent and the other expression is not tried while the check
  // is pending.
  EXPECT_EQ(w.brain.count("POST", "/simulations"), 1u);
  bool announced = false;
  // The event is searched for by name, as the run emits others around it. It has to carry a link,
  // without which the user could not complete the check.
  for (const auto& e : w.events.events()) {
    if (e.name == "brain:biometric-required") {
      announced = true;
      EXPECT_EQ(e.payload["message"], kBiometricPauseText);
      EXPECT_FALSE(e.payload["biometricUrl"].get<std::string>().empty());
    }
  }
  EXPECT_TRUE(announced);
}

TEST(RunLoopTest, ASessionOfAnotherUserStopsTheRunWithoutCallingBrain) {
  RunnerWorld w;
  w.brain.add_account({.username = "other@example.com", .password = "pw2", .user_id = "UB99999"});
  // The run is created for the world's own user, but these credentials log in as somebody else.
  // Submitting would put the simulations on the wrong account, so the run has to stop before its
  // first POST.
  w.context.session_manager->state.credentials =
      wqb::session::BrainCredentials{"other@example.com", "pw2"};
  const std::string run_id = w.start({"rank(x)"});
  ASSERT_TRUE(w.wait_end(run_id));
  EXPECT_EQ(w.status(run_id), "stopped");
  EXPECT_EQ(w.one("SELECT current_stage FROM step_runs"), kStoppedRunStage);
  EXPECT_EQ(w.one("SELECT stop_reason FROM step_runs"), stop_reason::kOtherUser);
  EXPECT_EQ(w.brain.count("POST", "/simulations"), 0u);
}

TEST(RunLoopTest, ADatabaseErrorStopsTheRunAsAnInternalError) {
  RunnerWorld w;
  // The pool, the run and the loop are set up separately here, unlike with start(), so that the
  // trigger can be added after the run exists and before the loop touches it.
  w.add_pool("p1", {"rank(x)"});
  const std::string run_id = testing::must(create_step_run(w.paths, w.new_run("p1", 1), 8)).task.id;
  // Fails just the updates whose stage text starts with this phrase. The later update that marks
  // the run as stopped has another text and goes through, which is what lets the test read the
  // outcome.
  w.exec_sql(
      "CREATE TRIGGER refuse BEFORE UPDATE OF current_stage ON step_runs "
      "WHEN NEW.current_stage LIKE '正在准备回测%' BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  w.start_loop(run_id);
  ASSERT_TRUE(w.wait_end(run_id));
  // The stage and the stop reason name an internal error, so this end can be told from an outage
  // or a change of user.
  EXPECT_EQ(w.one("SELECT status || '|' || current_stage || '|' || stop_reason FROM step_runs"),
            std::string("stopped|") + kInterruptedRunStage + "|" +
                std::string(stop_reason::kInternalError));
  ASSERT_EQ(w.notes->failed().size(), 1u);
  EXPECT_EQ(w.notes->failed()[0].reason, kTaskFailedReason);
}

TEST(RunLoopTest, AnAlphaIsStoredOnlyWithItsExpressionsCompletion) {
  RunnerWorld w;
  w.add_pool("p1", {"rank(x)"});
  const std::string run_id = testing::must(create_step_run(w.paths, w.new_run("p1", 1), 8)).task.id;
  // Refuses only the change to completed, so the loop can still write the retry count and finally
  // mark the row invalid.
  w.exec_sql(
      "CREATE TRIGGER refuse BEFORE UPDATE OF status ON step_run_expressions "
      "WHEN NEW.status = 'completed' BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  w.start_loop(run_id);
  ASSERT_TRUE(w.wait_end(run_id));
  // Every attempt fetched the alpha and failed to record the completion: nothing of it stays,
  // neither the row nor its count, and no qualified alpha was announced.
  EXPECT_EQ(w.one("SELECT status || '|' || retry_count FROM step_run_expressions"), "invalid|3");
  // Failing to store the result does not lead to a resubmission: the retries go back to the
  // simulation that has already finished.
  EXPECT_EQ(w.brain.count("POST", "/simulations"), 1u);
  // The alpha, its count and the completed status are written together or not at all. An alpha
  // kept from a failed attempt would be left without a completed expression, and its count could
  // rise with each retry.
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM alphas"), "0");
  EXPECT_EQ(w.one("SELECT total_qualified + total_unqualified FROM step_runs"), "0");
  EXPECT_TRUE(w.notes->qualified().empty());
}

TEST(RunLoopTest, ACompletedRunHoldsNoStopReason) {
  RunnerWorld w;
  const std::string run_id = w.start({"rank(x)"});
  ASSERT_TRUE(w.wait_end(run_id));
  // The dash stands for NULL, so a reason left on a completed run would show up in this text.
  EXPECT_EQ(w.one("SELECT status || '|' || COALESCE(stop_reason, '-') FROM step_runs"),
            "completed|-");
}

TEST(RunLoopTest, ARowHoldingASimulationIdIsPolledNotPosted) {
  RunnerWorld w;
  w.add_pool("p1", {"rank(x)"});
  auto created = testing::must(create_step_run(w.paths, w.new_run("p1", 1), 8));
  // A simulation accepted before a crash: only its id was stored.
  w.sims->set_lives("rank(x)", {{finished("COMPLETE", "*")}});
  auto conn = w.db();
  // Sets the one row as if its POST had already been accepted. The loop has not started yet, so it
  // finds the id on its first look at the row.
  testing::exec(conn, "UPDATE step_run_expressions SET simulation_id = 'S1'");
  // Make S1 exist on the platform.
  ASSERT_TRUE(wqb::session::authorized_brain_session(w.context));
  auto session = testing::must(wqb::session::authorized_brain_session(w.context));
  // Posted by the test itself, outside the run. It is the first simulation this platform accepts,
  // so it gets the id S1 that the row already holds.
  ASSERT_TRUE(session->client->send(
      common::HttpRequest(common::HttpMethod::kPost, w.brain.url("/simulations"))
          .set_json_body(body_for("rank(x)"))));
  // Forgets the test's own POST, so that the count of zero below covers the run alone.
  w.brain.clear_requests();
  w.start_loop(created.task.id);
  ASSERT_TRUE(w.wait_end(created.task.id));
  EXPECT_EQ(w.status(created.task.id), "completed");
  EXPECT_EQ(w.brain.count("POST", "/simulations"), 0u);
  // The row keeps the id it started with and completes from that simulation, so a restart after a
  // crash does not submit the expression twice.
  EXPECT_EQ(w.one("SELECT status || '|' || simulation_id FROM step_run_expressions"),
            "completed|S1");
}

}  // namespace
}  // namespace signalyard::app_service::stage_runner
