// The stage runner's commands through the application state, as the page calls them, with
// live run loops against the fake platform (waits skipped on a moving clock).
#include "commands/stage_runner_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app_service/stage_runner/concurrency.h"
#include "app_service/stage_runner/run_control.h"
#include "app_service/stage_runner/stage_runner_test_world.h"
#include "common/json/writer.h"
#include "support/fake_app.h"

namespace signalyard::commands {
namespace {

namespace runner = app_service::stage_runner;
using fakes::FakeAnswer;
using fakes::finished;
using fakes::progress;
using testing::must;

struct CommandsWorld : testing::RunnerWorld {
  testing::FakeApp app;
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>();

  CommandsWorld() {
    state->storage = paths;
    state->brain_api_config = context.config;
    state->brain_session_manager = context.session_manager;
    state->workspace_user_id->set(testing::kRunnerUserId);
    state->runner_settings = services().settings;
    state->simulation_rate_limit = rate_limit;
    app.manage(state);
    app.manage<notifications::NotificationSink>(notes);
  }
  ~CommandsWorld() { state->run_registry->shutdown(std::chrono::seconds(10)); }

  // The command's JSON text, or "error: " and its text.
  std::string invoke(Handler handler, const std::string& name, const nlohmann::json& args) {
    CommandCall call(name, args, app, state);
    const Output out = handler(call);
    if (!out) return "error: " + out.error();
    return common::json::dump(*out);
  }
  std::string call(Handler handler, const std::string& run_id) {
    return invoke(handler, "cmd", {{"runId", run_id}});
  }

  // A queued run of `n` expressions in `step`, created without a loop.
  std::string queued_run(int n, const std::string& step = "step1", const std::string& scope = "") {
    std::vector<std::string> exprs;
    const std::string s = scope.empty() ? "pool-" + step + std::to_string(++pools_) : scope;
    for (int i = 0; i < n; ++i) exprs.push_back(s + "_e" + std::to_string(i));
    add_pool(s, exprs);
    return must(runner::create_step_run(paths, new_run(s, n, step), 8)).task.id;
  }
  int pools_ = 0;

  bool loop_ended(const std::string& run_id) {
    return state->run_registry->wait_until_ended(run_id, std::chrono::seconds(60));
  }
};

TEST(StageRunnerCommandsTest, ListsRecountRunningRunsAndKeepOneStep) {
  CommandsWorld w;
  const std::string a = w.queued_run(2, "step1");
  const std::string b = w.queued_run(3, "step2");
  w.exec_sql("UPDATE step_runs SET status = 'running', total_scheduled = 99");
  const auto step1 = nlohmann::json::parse(w.invoke(brain_list_step1_runs, "l", nullptr));
  ASSERT_EQ(step1.size(), 1u);
  EXPECT_EQ(step1[0]["runId"], a);
  EXPECT_EQ(step1[0]["totalScheduled"], 2);
  EXPECT_EQ(w.one("SELECT total_scheduled FROM step_runs WHERE id = '" + b + "'"), "3");
  EXPECT_EQ(w.invoke(brain_list_step3_runs, "l", nullptr), "[]");
  // A stopped run carries why beside its stage text; a running one carries no such key.
  EXPECT_FALSE(step1[0].contains("stopReason"));
  EXPECT_EQ(w.call(brain_stop_step2_run, b), "null");
  const auto step2 = nlohmann::json::parse(w.invoke(brain_list_step2_runs, "l", nullptr));
  ASSERT_EQ(step2.size(), 1u);
  EXPECT_EQ(step2[0]["stopReason"], runner::stop_reason::kStoppedByUser);
  w.state->storage.active_workspace = std::make_shared<storage::ActiveWorkspaceSlot>();
  EXPECT_EQ(w.invoke(brain_list_step1_runs, "l", nullptr),
            "error: 当前 Brain 账号工作区未初始化，请先完成 Brain 登录");
}

// The run list carries what the run card shows as fields beside the stage text: a run
// waiting on the platform lists its kind and the text after the position; a stop clears both.
TEST(StageRunnerCommandsTest, ListsTheStageFieldsOfAWaitingRunAndClearsThemOnStop) {
  CommandsWorld w;
  w.sims->set_default_life(fakes::SimulationLife(400, progress(0.5)));
  w.sims->set_poll_delay(std::chrono::milliseconds(20));
  const std::string run_id = w.queued_run(2);
  ASSERT_TRUE(start_step_run_loop(*w.state, w.app, run_id, w.context, "step1:runs-updated"));
  ASSERT_TRUE(testing::RunnerWorld::eventually([&] {
    return w.one("SELECT COALESCE(stage_kind, '-') FROM step_runs WHERE id = '" + run_id + "'") ==
           "waiting";
  }));
  const auto waiting = nlohmann::json::parse(w.invoke(brain_list_step1_runs, "l", nullptr));
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["stageKind"], "waiting");
  const std::string detail = waiting[0]["stageDetail"];
  EXPECT_TRUE(detail == "已提交，正在等待平台回测结果" || detail == "正在等待平台回测结果")
      << detail;
  EXPECT_EQ(waiting[0]["currentStage"], "第 1 条" + detail);

  EXPECT_EQ(w.call(brain_stop_step1_run, run_id), "null");
  ASSERT_TRUE(w.loop_ended(run_id));
  const auto stopped = nlohmann::json::parse(w.invoke(brain_list_step1_runs, "l", nullptr));
  EXPECT_EQ(stopped[0]["currentStage"], runner::kStoppedRunStage);
  EXPECT_TRUE(stopped[0]["stageKind"].is_null());
  EXPECT_TRUE(stopped[0]["stageDetail"].is_null());
}

TEST(StageRunnerCommandsTest, StopDeleteAndRestartRefusalsTable) {
  CommandsWorld w;
  const std::string s1 = w.queued_run(1, "step1");
  const std::string s2 = w.queued_run(1, "step2");
  const std::string done = w.queued_run(1, "step2");
  w.exec_sql("UPDATE step_runs SET status = 'completed' WHERE id = '" + done + "'");
  w.exec_sql("UPDATE step_run_expressions SET status = 'completed' WHERE run_id = '" + done + "'");
  struct Case {
    Handler handler;
    std::string run_id;
    std::string expected;
  };
  const Case cases[] = {
      {brain_stop_step1_run, s2, "error: 任务 " + s2 + " 不属于 step1"},
      {brain_stop_step1_run, "nope", "error: 任务不存在"},
      {brain_delete_step1_run, "nope", "error: 任务不存在"},
      {brain_delete_step2_run, s1, "error: 任务 " + s1 + " 不属于 step2"},
      {brain_delete_step1_run, s2, "error: 运行中的任务不能直接删除，请先停止任务"},
      {brain_restart_step2_run, s2, "error: 运行中的任务不能重复启动，请先停止任务"},
      {brain_restart_step2_run, done, "error: 已完成任务不支持继续执行"},
      {brain_restart_step3_run, s2, "error: 任务 " + s2 + " 不属于 step3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(w.call(c.handler, c.run_id), c.expected);
  }
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM step_runs"), "3");
  // Stop takes any status; a completed run becomes stopped with the stop text.
  EXPECT_EQ(w.call(brain_stop_step2_run, done), "null");
  EXPECT_EQ(w.status(done), "stopped");
  EXPECT_EQ(w.call(brain_restart_step2_run, done),
            "error: 这个任务已经没有剩下可继续跑的表达式了。可以新建一个任务或换参数再试。");
  // Stage-1 delete takes a run of any stage once it is stopped.
  EXPECT_EQ(w.call(brain_stop_step2_run, s2), "null");
  EXPECT_EQ(w.call(brain_delete_step1_run, s2), "null");
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM step_run_expressions WHERE run_id = '" + s2 + "'"), "0");
  EXPECT_EQ(w.app.events.names().back(), "task-concurrency-updated");
}

TEST(StageRunnerCommandsTest, RestartChecksTheLimitAndResumesUnfinishedExpressions) {
  CommandsWorld w;  // the account is no consultant: limit 3
  const std::string r = w.queued_run(4, "step2");
  w.exec_sql("UPDATE step_runs SET status = 'stopped', finished_at = 'x'");
  w.exec_sql(
      "UPDATE step_run_expressions SET status = CASE sequence_no WHEN 1 THEN 'completed' "
      "WHEN 2 THEN 'invalid' WHEN 3 THEN 'submit_failed' ELSE 'submit_retry' END");
  for (int i = 0; i < 3; ++i) w.queued_run(1, "step1");
  EXPECT_EQ(w.call(brain_restart_step2_run, r),
            "error: 现在同时运行的任务已经有 3 个了，请等其中一个跑完后再继续");
  w.exec_sql("UPDATE step_runs SET status = 'completed' WHERE step_name = 'step1'");
  EXPECT_EQ(w.invoke(brain_get_task_concurrency_status, "c", nullptr),
            R"({"activeCount":0,"maxConcurrent":3,"availableCount":3})");

  const auto result = nlohmann::json::parse(w.call(brain_restart_step2_run, r));
  EXPECT_EQ(result["mode"], "resumed");
  EXPECT_EQ(result["reusedExpressionPool"], true);
  EXPECT_EQ(result["task"]["status"], "queued");
  EXPECT_EQ(result["task"]["currentStage"], runner::kResumedRunStage);
  EXPECT_TRUE(result["task"]["finishedAt"].is_null());
  ASSERT_TRUE(w.loop_ended(r));
  EXPECT_EQ(w.status(r), "completed");
  // The completed and invalid ones were left alone; the other two ran.
  EXPECT_EQ(w.brain.count("POST", "/simulations"), 2u);
  EXPECT_EQ(w.one("SELECT group_concat(status, ',') FROM (SELECT status FROM "
                  "step_run_expressions WHERE run_id = '" +
                  r + "' ORDER BY sequence_no)"),
            "completed,invalid,completed,completed");
}

// A restart whose recount or reload fails after the resume committed: the run is stopped as
// the stop command does it, with the interrupted text, and the command answers the error.
// A trigger makes the step fail once the run is queued again.
TEST(StageRunnerCommandsTest, ARestartFailingAfterItsResumeCommittedLeavesTheRunStopped) {
  struct Case {
    const char* step;
    const char* trigger;
    const char* error;
  };
  const Case cases[] = {
      {"recount",
       "CREATE TRIGGER fail_step BEFORE UPDATE OF total_scheduled ON step_runs "
       "WHEN NEW.status = 'queued' BEGIN SELECT RAISE(ABORT, 'recount refused'); END",
       "error: recount refused"},
      {"reload",
       "CREATE TRIGGER fail_step AFTER UPDATE OF status ON step_runs "
       "WHEN NEW.status = 'queued' BEGIN UPDATE step_runs SET created_at = x'07' WHERE id = "
       "NEW.id; "
       "END",
       "error: invalid column type Blob at index: 27, name: created_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    CommandsWorld w;
    const std::string r = w.queued_run(2, "step2");
    w.exec_sql("UPDATE step_runs SET status = 'stopped'");
    w.exec_sql("UPDATE step_run_expressions SET status = 'stopped'");
    w.exec_sql(c.trigger);

    EXPECT_EQ(w.call(brain_restart_step2_run, r), c.error);
    EXPECT_FALSE(w.state->run_registry->is_live(r));
    w.exec_sql("DROP TRIGGER fail_step");
    EXPECT_EQ(w.one("SELECT status || '|' || current_stage FROM step_runs WHERE id = '" + r + "'"),
              std::string("stopped|") + runner::kInterruptedRunStage);
    EXPECT_EQ(w.one("SELECT stop_reason FROM step_runs WHERE id = '" + r + "'"),
              runner::stop_reason::kInternalError);
    EXPECT_EQ(w.one("SELECT group_concat(status) FROM step_run_expressions"), "stopped,stopped");
    EXPECT_EQ(w.invoke(brain_get_task_concurrency_status, "c", nullptr),
              R"({"activeCount":0,"maxConcurrent":3,"availableCount":3})");
    EXPECT_EQ(w.brain.count("POST", "/simulations"), 0u);
  }
}

TEST(StageRunnerCommandsTest, StatusCommands) {
  CommandsWorld w;
  EXPECT_EQ(w.invoke(brain_get_simulation_rate_limit_status, "r", nullptr),
            R"({"limit":null,"remaining":null,"resetSeconds":null,"updatedAt":null})");
  w.sims->set_rate_limit(10, -3, 60);
  const std::string run_id = w.queued_run(1);
  ASSERT_TRUE(start_step_run_loop(*w.state, w.app, run_id, w.context, "step1:runs-updated"));
  ASSERT_TRUE(w.loop_ended(run_id));
  const auto limits =
      nlohmann::json::parse(w.invoke(brain_get_simulation_rate_limit_status, "r", nullptr));
  EXPECT_EQ(limits["limit"], 10);
  EXPECT_EQ(limits["remaining"], 0);
  EXPECT_EQ(limits["resetSeconds"], 60);
  EXPECT_TRUE(limits["updatedAt"].is_string());
  bool announced = false;
  for (const auto& e : w.app.events.events()) {
    announced = announced || e.name == "simulation-rate-limit-updated";
  }
  EXPECT_TRUE(announced);
}

// ---- races, 20 rounds each ----

TEST(StageRunnerRaceTest, StopDuringAPollEndsTheLoopAndKeepsTheStopText) {
  CommandsWorld w;
  w.sims->set_default_life({progress(0.1), progress(0.2), progress(0.3), progress(0.4),
                            progress(0.5), progress(0.6), progress(0.7), progress(0.8),
                            finished("COMPLETE", "*")});
  w.sims->set_poll_delay(std::chrono::milliseconds(20));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string run_id = w.queued_run(2);
    ASSERT_TRUE(start_step_run_loop(*w.state, w.app, run_id, w.context, "step1:runs-updated"));
    ASSERT_TRUE(testing::RunnerWorld::eventually([&] {
      return w.one("SELECT COUNT(*) FROM step_run_expressions WHERE run_id = '" + run_id +
                   "' AND status = 'running'") == "1";
    }));
    const auto stopped_at = std::chrono::steady_clock::now();
    EXPECT_EQ(w.call(brain_stop_step1_run, run_id), "null");
    ASSERT_TRUE(w.loop_ended(run_id));
    // Within a poll (the fake answers after 20 ms; allow for a slow machine).
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
    EXPECT_EQ(
        w.one("SELECT status || '|' || current_stage FROM step_runs WHERE id = '" + run_id + "'"),
        std::string("stopped|") + runner::kStoppedRunStage);
    EXPECT_EQ(w.one("SELECT stop_reason FROM step_runs WHERE id = '" + run_id + "'"),
              runner::stop_reason::kStoppedByUser);
    EXPECT_EQ(w.one("SELECT COUNT(*) FROM step_run_expressions WHERE run_id = '" + run_id +
                    "' AND status IN ('running', 'dispatching', 'pending', 'submit_retry')"),
              "0");
    const std::string stored = w.totals(run_id);
    EXPECT_EQ(w.recounted(run_id), stored);
  }
}

TEST(StageRunnerRaceTest, AStopCrossingCompletionNeverLeavesACompletedRun) {
  CommandsWorld w;
  w.sims->set_default_life({finished("COMPLETE", "*")});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string run_id = w.queued_run(1);
    ASSERT_TRUE(start_step_run_loop(*w.state, w.app, run_id, w.context, "step1:runs-updated"));
    // Stop at varying moments around the end of the only expression.
    ASSERT_TRUE(testing::RunnerWorld::eventually([&] {
      return w.one("SELECT COUNT(*) FROM step_run_expressions WHERE run_id = '" + run_id +
                   "' AND simulation_id IS NOT NULL") == "1";
    }));
    std::this_thread::sleep_for(std::chrono::microseconds(round * 500));
    EXPECT_EQ(w.call(brain_stop_step1_run, run_id), "null");
    ASSERT_TRUE(w.loop_ended(run_id));
    EXPECT_EQ(w.status(run_id), "stopped");
    EXPECT_EQ(w.recounted(run_id), w.totals(run_id));
  }
}

TEST(StageRunnerRaceTest, ARestartWhileTheOldLoopLivesNeverOverlapsRequests) {
  CommandsWorld w;
  w.sims->set_default_life(
      {progress(0.2), progress(0.4), progress(0.6), finished("COMPLETE", "*")});
  w.sims->set_poll_delay(std::chrono::milliseconds(5));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string scope = "r" + std::to_string(round);
    const std::string run_id = w.queued_run(3, "step1", scope);
    ASSERT_TRUE(start_step_run_loop(*w.state, w.app, run_id, w.context, "step1:runs-updated"));
    ASSERT_TRUE(testing::RunnerWorld::eventually([&] {
      return w.one("SELECT COUNT(*) FROM step_run_expressions WHERE run_id = '" + run_id +
                   "' AND simulation_id IS NOT NULL") != "0";
    }));
    // Stop in the database only (as an exit of another process would), then continue at once
    // while the old loop is still inside its expression.
    must(runner::stop_step_run_records(w.paths, run_id, runner::kStoppedRunStage,
                                       runner::stop_reason::kStoppedByUser));
    const std::string restarted = w.call(brain_restart_step1_run, run_id);
    const auto restart_returned = std::chrono::steady_clock::now();
    ASSERT_EQ(restarted.rfind("{\"mode\":\"resumed\"", 0), 0u) << restarted;
    ASSERT_TRUE(w.loop_ended(run_id));
    EXPECT_EQ(w.status(run_id), "completed");
    // Each expression's calls never overlap and each was accepted once. The one exception is
    // the poll the old loop was waiting on when the restart stopped it: the client gives that
    // request up at once, while the fake still finishes its answer, so the fake's span of it
    // may reach into the new loop's first calls. Only one poll begun before the restart
    // returned may be that one.
    auto spans = w.sims->spans();
    std::erase_if(spans, [&](const auto& s) { return s.expression.rfind(scope + "_", 0) != 0; });
    std::sort(spans.begin(), spans.end(),
              [](const auto& a, const auto& b) { return a.begin < b.begin; });
    const fakes::SimulationCallSpan* abandoned = nullptr;
    for (std::size_t i = 1; i < spans.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const auto& earlier = spans[j];
        if (&earlier == abandoned || spans[i].begin >= earlier.end) continue;
        const bool may_be_abandoned =
            !abandoned && earlier.method == "GET" && earlier.begin < restart_returned;
        EXPECT_TRUE(may_be_abandoned)
            << spans[i].method << " " << spans[i].expression << " began inside " << earlier.method
            << " " << earlier.expression;
        abandoned = &earlier;
      }
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(w.sims->accepted_for(scope + "_e" + std::to_string(i)), 1u);
    }
  }
}

TEST(StageRunnerRaceTest, TwoRestartsAtOneBelowTheLimitLeaveOneWinner) {
  CommandsWorld w;
  // The simulations never end while the test looks. Progress that does not move is a stall
  // after stall_after, and two stalls end the expression and then its run: on the skipping
  // clock some 120 polls, under a second of real time. A restart delayed that long would find
  // the winner's slot free again and rightly resume too; so no stall comes due here.
  w.sims->set_default_life({progress(0.1)});
  w.state->runner_settings.timing.stall_after = std::chrono::hours(24 * 365 * 100);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    w.state->run_registry->shutdown(std::chrono::seconds(10));
    w.state->run_registry = std::make_shared<runner::RunRegistry>();
    w.exec_sql("DELETE FROM step_run_expressions; DELETE FROM step_runs;");
    w.queued_run(1);
    w.queued_run(1);  // two active of three
    const std::string a = w.queued_run(1);
    const std::string b = w.queued_run(1);
    w.exec_sql("UPDATE step_runs SET status = 'stopped' WHERE id IN ('" + a + "', '" + b + "')");
    w.exec_sql("UPDATE step_run_expressions SET status = 'stopped' WHERE run_id IN ('" + a +
               "', '" + b + "')");
    std::promise<void> go;
    auto gate = go.get_future().share();
    auto restart = [&](const std::string& id) {
      gate.wait();
      return w.call(brain_restart_step1_run, id);
    };
    auto one = std::async(std::launch::async, restart, a);
    auto two = std::async(std::launch::async, restart, b);
    go.set_value();
    const std::string r1 = one.get();
    const std::string r2 = two.get();
    const int wins = (r1.rfind("{", 0) == 0) + (r2.rfind("{", 0) == 0);
    EXPECT_EQ(wins, 1) << r1 << " / " << r2;
    const std::string refused = r1.rfind("{", 0) == 0 ? r2 : r1;
    EXPECT_EQ(refused, "error: 现在同时运行的任务已经有 3 个了，请等其中一个跑完后再重跑");
  }
}

TEST(StageRunnerRaceTest, DeleteWhileTheLoopSleepsSendsNoFurtherRequest) {
  CommandsWorld w;
  w.sims->set_default_life({finished("COMPLETE", "*")});
  // A real pause between passes, long enough to stop and delete inside it.
  auto settings = w.state->runner_settings;
  settings.sleeper = nullptr;
  settings.timing.pass_pause = std::chrono::milliseconds(200);
  settings.timing.poll_interval = std::chrono::milliseconds(5);
  w.state->runner_settings = settings;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string run_id = w.queued_run(3);
    ASSERT_TRUE(start_step_run_loop(*w.state, w.app, run_id, w.context, "step1:runs-updated"));
    ASSERT_TRUE(testing::RunnerWorld::eventually([&] {
      return w.one("SELECT COUNT(*) FROM step_run_expressions WHERE run_id = '" + run_id +
                   "' AND status = 'completed'") == "1";
    }));
    runner::stop_step_run_records(w.paths, run_id, runner::kStoppedRunStage,
                                  runner::stop_reason::kStoppedByUser);
    EXPECT_EQ(w.call(brain_delete_step1_run, run_id), "null");
    const std::size_t before = w.brain.requests().size();
    ASSERT_TRUE(w.loop_ended(run_id));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(w.brain.requests().size(), before);
    EXPECT_EQ(w.one("SELECT COUNT(*) FROM step_runs WHERE id = '" + run_id + "'"), "0");
  }
}

}  // namespace
}  // namespace signalyard::commands
