/*
 * Drives the prepare and start commands of the step flow against a fake platform and a temporary
 * workspace, checking answers, events, stored rows and requests sent. Most tests call a handler
 * directly through FlowApp::invoke; the others go through the dispatcher, or call the prepare
 * function with its own build options. StubRunner takes the place of run creation and loop start
 * where just the handover matters, while later tests use the real ones. Prepare and start meet in
 * the workspace: a pool that prepare stored, or that a test wrote itself, is what a start then
 * draws on.
 */
#include "commands/step_flow_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app_service/pools/stage_flow_fixture.h"
#include "app_service/stage_runner/concurrency.h"
#include "app_service/stage_runner/run_control.h"
#include "app_service/stage_runner/run_start.h"
#include "app_service/stage_runner/run_store.h"
#include "app_service/stage_runner/stage_runner_test_world.h"
#include "common/expression_hash.h"
#include "common/json/writer.h"
#include "common/task_runtime.h"
#include "lib/dispatcher.h"
#include "support/fake_app.h"

namespace signalyard::commands {
namespace {

using testing::must;
using namespace std::chrono_literals;

// The answers expected for this request name the dataset and scope analyst4. Tests parse it and
// override maxRun where they need another size, so changing maxRun or decay here alters several
// expected texts below.
constexpr const char* kStep1Request =
    R"({"strategyId":"step1_default","datasetId":"","region":"USA","delay":1,)"
    R"("universe":"TOP3000","instrumentType":"EQUITY","neutralization":"SUBINDUSTRY",)"
    R"("maxRun":100,"decay":5,"generationMode":"default","customTemplateConfig":{}})";

// The application after a login of the fake platform's account, with its workspace ready.
struct FlowApp {
  testing::FlowBrain fake;
  testing::TempDir dir;
  testing::FakeApp app;
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>();

  FlowApp() {
    const auto context = fake.context();
    state->brain_api_config = context.config;
    // Just the credentials are copied into the session manager the state already owns; the manager
    // of the fake's context is not installed.
    state->brain_session_manager->state.credentials = context.session_manager->state.credentials;
    // The storage and the workspace user must name the same user id. Together they form the ready
    // workspace that the commands' guard asks for.
    state->storage = testing::workspace_paths(dir.path(), testing::kFlowUserId);
    state->workspace_user_id->set(testing::kFlowUserId);
    app.manage(state);
  }

  // Calls the handler on the test's own thread, without the dispatcher, and flattens both outcomes
  // to text so a test can compare one string. Malformed args make the JSON parser throw instead of
  // giving an "error: " answer.
  std::string invoke(const std::function<Output(CommandCall&)>& handler, const std::string& name,
                     const std::string& args) {
    CommandCall call(name, nlohmann::json::parse(args), app, state);
    const Output out = handler(call);
    if (!out) return "error: " + out.error();
    return common::json::dump(*out);
  }

  std::vector<std::string> event_names() const { return app.events.names(); }
};

// A start whose creation and loop start are recorded, through the start's test seam.
struct StubRunner {
  struct Created {
    app_service::stage_runner::NewStepRun run;
    // The concurrency limit the start handed to run creation, kept to show that the value from the
    // first step reached the second.
    std::uint64_t limit = 0;
  };
  struct LoopStart {
    std::string run_id;
    std::string runs_event;
  };
  std::uint64_t limit = 3;
  // Makes creation fail before anything is recorded, whereas loop_refusal fails the loop start
  // after creation, so the run is then in created but not in loops.
  std::optional<std::string> refusal;
  std::optional<std::string> loop_refusal;
  std::vector<Created> created;
  std::vector<LoopStart> loops;

  // Installs the stub into the state's runner settings.
  void install(app_state::AppState& state) {
    // The installed steps hold a pointer to this stub, so it must stay in place and outlive any
    // start made with the state. They read the fields at call time, which lets a test change limit
    // or a refusal after installing.
    state.runner_settings.TEST_start_steps =
        std::make_shared<app_service::stage_runner::TEST_RunStartSteps>(steps());
  }

  app_service::stage_runner::TEST_RunStartSteps steps() {
    return app_service::stage_runner::TEST_RunStartSteps{
        [this](const wqb::session::BrainClientContext&) -> common::Result<std::uint64_t> {
          return limit;
        },
        [this](const storage::StoragePaths&, app_service::stage_runner::NewStepRun run,
               std::uint64_t max_concurrent)
            -> common::Result<app_service::stage_runner::RunStartResult> {
          if (refusal) return common::fail(*refusal);
          app_service::stage_runner::RunStartResult out;
          // The mode follows the reuse flag of the incoming run, so "resumed" in an answer shows
          // that the command itself recognised a stored pool.
          out.mode = run.reused_expression_pool ? "resumed" : "fresh";
          out.reused_expression_pool = run.reused_expression_pool;
          // The id is the prefix plus a fixed "-1", for example "step1-run-1". A second creation
          // with the same prefix would repeat it, so the stub suits tests that create one run per
          // prefix.
          out.task.id = run.id_prefix + "-1";
          out.task.step_name = run.step_name;
          out.task.status = "queued";
          out.task.scope_hash = run.scope_hash;
          out.task.max_run = run.max_run;
          // The run is moved away here, so each field the result needs has to be copied from it
          // above this line.
          created.push_back({std::move(run), max_concurrent});
          return out;
        },
        [this](std::string run_id, wqb::session::BrainClientContext,
               std::string runs_event) -> common::Status {
          if (loop_refusal) return common::fail(*loop_refusal);
          loops.push_back({std::move(run_id), std::move(runs_event)});
          return {};
        }};
  }
};

// Writes n rows numbered from 1, so n = 2 gives rank(x1) and rank(x2), each with the hash computed
// from its own text. The pool goes in under the strategy and scope that kStep1Request leads to.
void store_stage1_pool(const storage::StoragePaths& paths, std::uint64_t n) {
  std::vector<app_service::ExpressionPoolRow> rows;
  for (std::uint64_t i = 1; i <= n; ++i) {
    const std::string expression = "rank(x" + std::to_string(i) + ")";
    rows.push_back({expression, common::compute_expression_hash(expression), i, 5});
  }
  must(app_service::replace_expression_pool(paths, "analyst4", "step1_default", "analyst4", rows));
  auto db = must(storage::open_workspace_database(paths));
  // The generator version is stored beside the pool, in app_meta, through a connection of its own
  // opened after the rows are written.
  testing::exec(db,
                "INSERT INTO app_meta(key, value) VALUES "
                "('step1_expression_generator_version', 'step1-gen-v2026-05-08')");
}

// The page's call through the dispatcher: the command's JSON text, or "error: " and its text.
std::string call_through(lib::Dispatcher& dispatcher, const std::string& name,
                         const std::string& args) {
  std::promise<Output> reply;
  auto answer = reply.get_future();
  shell::Invocation inv;
  inv.name = name;
  inv.args = nlohmann::json::parse(args);
  // The callback refers to the local promise. That holds because get() below does not return
  // before the reply has arrived, and the reply must come once, since a second set_value would
  // throw.
  inv.reply = [&reply](Output out) { reply.set_value(std::move(out)); };
  EXPECT_TRUE(dispatcher.invoke(std::move(inv)));
  EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
  Output out = answer.get();
  return out ? common::json::dump(*out) : "error: " + out.error();
}

// Pins the order of three checks in a workspace that is not ready. A request without strategyId is
// still refused for its arguments, so reading comes first; a readable request with maxRun 0 gets
// the workspace error, so the guard precedes the range check.
TEST(StepFlowDispatcher, PrepareIsRegisteredAndTheGuardComesBeforeValidation) {
  FlowApp flow;
  flow.state->workspace_user_id = std::make_shared<app_state::WorkspaceUser>();  // not ready
  common::TaskRuntime runtime;
  lib::Dispatcher dispatcher(flow.app, runtime, flow.state);
  lib::register_commands(dispatcher);

  auto call = [&](const std::string& name, const std::string& args) {
    return call_through(dispatcher, name, args);
  };
  auto zero = nlohmann::json::parse(kStep1Request);
  zero["maxRun"] = 0;
  EXPECT_EQ(call("brain_prepare_step1_run", nlohmann::json{{"request", zero}}.dump()),
            "error: 当前 Brain 工作区还没有准备好，请先重新验证 Brain 账号");
  EXPECT_EQ(call("brain_prepare_step2_run", R"({"request":{}})"),
            "error: invalid args `request` for command `brain_prepare_step2_run`: missing field "
            "`strategyId`");
  // The mode is looked up by command name, which also shows that the command was registered.
  EXPECT_EQ(dispatcher.mode_of("brain_start_step2_run"), Mode::Task);
  EXPECT_EQ(call("brain_start_step3_run", R"({"request":{}})"),
            "error: invalid args `request` for command `brain_start_step3_run`: missing field "
            "`strategyId`");
  EXPECT_EQ(call("brain_start_step1_run", nlohmann::json{{"request", zero}}.dump()),
            "error: 当前 Brain 工作区还没有准备好，请先重新验证 Brain 账号");
  // The runtime is stopped before the requests are counted, so no task is left that could still
  // send one.
  runtime.shutdown(10s);
  EXPECT_EQ(flow.fake.brain.count("GET", "/data-fields"), 0u);
}

// Covers both ways the arguments can fall short: a request object lacking its first required
// field, and no request key at all. Neither may cause a platform request or an event.
TEST(StepFlowPrepare, ArgumentsAreReadBeforeAnyWork) {
  FlowApp flow;
  EXPECT_EQ(flow.invoke(brain_prepare_step1_run, "brain_prepare_step1_run", R"({"request":{}})"),
            "error: invalid args `request` for command `brain_prepare_step1_run`: missing field "
            "`strategyId`");
  EXPECT_EQ(flow.invoke(brain_prepare_step1_run, "brain_prepare_step1_run", R"({})"),
            "error: invalid args `request` for command `brain_prepare_step1_run`: command "
            "brain_prepare_step1_run missing required key request");
  EXPECT_TRUE(flow.fake.brain.requests().empty());
  EXPECT_TRUE(flow.event_names().empty());
}

TEST(StepFlowPrepare, AStoredPoolIsCutToMaxRun) {
  FlowApp flow;
  store_stage1_pool(flow.state->storage, 220);
  const std::string out = flow.invoke(brain_prepare_step1_run, "brain_prepare_step1_run",
                                      std::string(R"({"request":)") + kStep1Request + "}");
  auto json = nlohmann::json::parse(out);
  EXPECT_EQ(json["totalExpressionCount"], 220);
  EXPECT_EQ(json["selectedExpressionCount"], 100);
  ASSERT_EQ(json["runnableExpressions"].size(), 100u);
  // Numbers 1 to 100 in order show that the cut keeps the head of the pool rather than some other
  // selection of 100.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(json["runnableExpressions"][i]["sequenceNo"], i + 1);
  // Key layout and values other than the list.
  auto ordered = nlohmann::ordered_json::parse(out);
  // The list was checked above and would swamp the comparison. Parsing into ordered_json matters
  // because the plain json type sorts its keys and would hide a change in their order.
  ordered.erase("runnableExpressions");
  EXPECT_EQ(common::json::dump(ordered),
            R"({"runScope":{"strategyId":"step1_default","datasetId":"analyst4","region":"USA",)"
            R"("delay":1,"universe":"TOP3000","instrumentType":"EQUITY",)"
            R"("neutralization":"SUBINDUSTRY","scopeKey":"analyst4"},"dataFieldQuery":)"
            R"({"instrumentType":"EQUITY","region":"USA","delay":1,"universe":"TOP3000",)"
            R"("datasetId":"analyst4","limit":50,"offset":0,"search":null},"totalFieldCount":0,)"
            R"("matrixFieldCount":0,"vectorFieldCount":0,"totalExpressionCount":220,)"
            R"("selectedExpressionCount":100,"simulationTemplate":{"instrumentType":"EQUITY",)"
            R"("region":"USA","universe":"TOP3000","delay":1,"neutralization":"SUBINDUSTRY",)"
            R"("decay":5}})");
  // The zero field counts in the answer go with this: a stored pool is previewed without asking
  // the platform for its fields.
  EXPECT_EQ(flow.fake.brain.count("GET", "/data-fields"), 0u);

  // A maxRun past the signed range previews the whole pool.
  auto huge = nlohmann::json::parse(kStep1Request);
  // This is 2^64 - 1. The preview accepts it and ends up with min(maxRun, 220) = 220, while a
  // start refuses values above the signed maximum.
  huge["maxRun"] = std::numeric_limits<std::uint64_t>::max();
  auto all = nlohmann::json::parse(flow.invoke(brain_prepare_step1_run, "brain_prepare_step1_run",
                                               nlohmann::json{{"request", huge}}.dump()));
  EXPECT_EQ(all["selectedExpressionCount"], 220);
}

TEST(StepFlowPrepare, SeedStagesAnswerWithoutFieldKeys) {
  FlowApp flow;
  const std::string request =
      R"({"request":{"strategyId":"step2_default","datasetId":"","region":"USA","delay":1,)"
      R"("universe":"TOP3000","instrumentType":"EQUITY","neutralization":"N","maxRun":5,)"
      R"("decay":3,"seedQuery":{"sharpeThreshold":0.75}}})";
  // The workspace holds no alphas yet, so the same request that succeeds below fails here for want
  // of seeds.
  EXPECT_EQ(flow.invoke(brain_prepare_step2_run, "brain_prepare_step2_run", request),
            "error: 当前筛选条件下未找到可用于 step2 的 step1 alpha 表达式");
  auto db = must(storage::open_workspace_database(flow.state->storage));
  // One seed that fits the request: same region, universe, delay and instrument type, and a sharpe
  // of 2 against the threshold of 0.75. Its decay of 4 differs on purpose from the request's 3.
  testing::exec(db,
                "INSERT INTO alphas (alpha_id, expression, expression_hash, decay, tag, region, "
                "universe, delay, instrument_type, status, is_sharpe, is_fitness, is_long_count, "
                "is_short_count, last_synced_at) VALUES ('A1', 'rank(close)', 'h', 4, "
                "'analyst4_usa_1step', 'USA', 'TOP3000', 1, 'EQUITY', 'UNSUBMITTED', 2, 2, 500, "
                "500, 'now')");
  auto out = nlohmann::ordered_json::parse(
      flow.invoke(brain_prepare_step2_run, "brain_prepare_step2_run", request));
  // The keys are collected in output order, so this fails on an added field count or field query
  // as well as on a reordering.
  std::vector<std::string> keys;
  for (const auto& [key, _] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"runScope", "totalSeedCount", "totalExpressionCount",
                                            "selectedExpressionCount", "simulationTemplate",
                                            "runnableExpressions"}));
  EXPECT_EQ(common::json::dump(out["simulationTemplate"]),
            R"({"instrumentType":"EQUITY","region":"USA","universe":"TOP3000","delay":1,)"
            R"("neutralization":"N"})");
  // A single seed expands into several expressions, and maxRun cuts them to 5.
  EXPECT_EQ(out["selectedExpressionCount"], 5);
  // The decay is that of the seed alpha (4), not of the request (3), which is why the shared
  // simulation template above carries no decay.
  EXPECT_EQ(out["runnableExpressions"][0]["decay"], 4);
  EXPECT_EQ(out["totalSeedCount"], 1);
}

TEST(StepFlowStart, PrepareThenStartResumesTheStoredPool) {
  FlowApp flow;
  flow.fake.set_fields(3);
  StubRunner stub;
  stub.install(*flow.state);
  const std::string args = std::string(R"({"request":)") + kStep1Request + "}";
  // rfind with position 0 tests for a prefix: a successful answer begins with a brace, a failed
  // one with "error: ".
  ASSERT_EQ(flow.invoke(brain_prepare_step1_run, "brain_prepare_step1_run", args).rfind("{", 0),
            0u);
  // Drops what prepare emitted, so the exact event list below belongs to the start alone.
  flow.app.events.clear();

  const std::string out = flow.invoke(brain_start_step1_run, "brain_start_step1_run", args);
  // The comparison is on text, so key order counts too. The expected task repeats the fields
  // StubRunner fills in and goes through the same JSON writer, leaving the envelope around it as
  // the literal part.
  EXPECT_EQ(out, R"({"mode":"resumed","reusedExpressionPool":true,"task":)" +
                     common::json::dump(app_service::stage_runner::write_step_run_json([] {
                       app_service::stage_runner::StepRun run;
                       run.id = "step1-run-1";
                       run.step_name = "step1";
                       run.status = "queued";
                       run.scope_hash = "analyst4";
                       run.max_run = 100;
                       return run;
                     }())) +
                     "}");
  EXPECT_EQ(flow.event_names(),
            (std::vector<std::string>{"step1:prepare-progress", "task-concurrency-updated"}));
  EXPECT_EQ(flow.app.events.events()[0].payload["phase"], "已复用本地表达式池");
  // One fetch in total for both commands: prepare made it, and the start reused the pool stored
  // from it.
  EXPECT_EQ(flow.fake.brain.count("GET", "/data-fields"), 1u);

  ASSERT_EQ(stub.created.size(), 1u);
  const auto& run = stub.created[0].run;
  EXPECT_EQ(run.id_prefix, "step1-run");
  EXPECT_EQ(run.step_name, "step1");
  EXPECT_EQ(run.dataset_id, "analyst4");
  EXPECT_EQ(run.scope_hash, "analyst4");
  // Pinned as a literal so that a change in how the hash is built shows up here. It differs from
  // the plain scope_hash, which is the bare dataset name.
  EXPECT_EQ(run.consumption_scope_hash, "34a1325fbe0902f0");
  EXPECT_EQ(run.status, "queued");
  EXPECT_EQ(run.current_stage, "dispatching");
  EXPECT_EQ(run.n_jobs, 1);
  EXPECT_EQ(run.max_run, 100);
  // The exact number depends on the expression generator, so it is left open.
  EXPECT_GT(run.total_generated, 0);
  EXPECT_TRUE(run.reused_expression_pool);
  EXPECT_EQ(stub.created[0].limit, 3u);
  ASSERT_EQ(stub.loops.size(), 1u);
  EXPECT_EQ(stub.loops[0].run_id, "step1-run-1");
  EXPECT_EQ(stub.loops[0].runs_event, "step1:runs-updated");
}

TEST(StepFlowStart, RefusedStartsStartNothingAndEmitNoConcurrencyEvent) {
  FlowApp flow;
  store_stage1_pool(flow.state->storage, 10);
  StubRunner stub;
  stub.refusal = "现在同时运行的任务已经有 3 个了，请等其中一个跑完后再添加";
  stub.install(*flow.state);
  auto start = [&](const nlohmann::json& request) {
    return flow.invoke(brain_start_step1_run, "brain_start_step1_run",
                       nlohmann::json{{"request", request}}.dump());
  };
  EXPECT_EQ(start(nlohmann::json::parse(kStep1Request)),
            "error: 现在同时运行的任务已经有 3 个了，请等其中一个跑完后再添加");

  // With the stub willing again, the next two errors can come only from the command's own limits
  // on maxRun.
  stub.refusal.reset();
  auto huge = nlohmann::json::parse(kStep1Request);
  // This is 2^63, one more than the largest signed 64-bit value, and so the smallest number that
  // must be refused as too large.
  huge["maxRun"] = 9223372036854775808ULL;
  EXPECT_EQ(start(huge), "error: step1 max_run 不能大于 9223372036854775807");
  auto zero = nlohmann::json::parse(kStep1Request);
  zero["maxRun"] = 0;
  EXPECT_EQ(start(zero), "error: step1 max_run 必须大于 0");

  // The refused creation recorded nothing, and the two bad values of maxRun never reached the
  // creation step.
  EXPECT_TRUE(stub.created.empty());
  EXPECT_TRUE(stub.loops.empty());

  // A run whose loop cannot start is reported and emits nothing either.
  stub.loop_refusal = "运行中的任务不能重复启动，请先停止任务";
  EXPECT_EQ(start(nlohmann::json::parse(kStep1Request)),
            "error: 运行中的任务不能重复启动，请先停止任务");
  // Creation comes before the loop start, so a refused loop leaves one recorded run behind. The
  // next test follows what becomes of such a run in a real workspace.
  EXPECT_EQ(stub.created.size(), 1u);
  EXPECT_TRUE(stub.loops.empty());
  // Other events may have been emitted on the way, such as prepare progress, so only the absence
  // of this one is required.
  for (const auto& name : flow.event_names()) EXPECT_NE(name, "task-concurrency-updated");
}

// The real run creation in the workspace, with a loop start that fails once.
TEST(StepFlowStart, ARunWhoseLoopFailsToStartEndsStoppedAndGivesItsSlotBack) {
  namespace runner = app_service::stage_runner;
  FlowApp flow;
  store_stage1_pool(flow.state->storage, 10);
  int loop_starts = 0;
  // Two of the three steps are replaced and the creation step is left unset, which leaves creating
  // the run to the real code.
  auto steps = std::make_shared<app_service::stage_runner::TEST_RunStartSteps>();
  steps->max_concurrent_tasks = [](const wqb::session::BrainClientContext&) {
    return common::Result<std::uint64_t>(1);
  };
  steps->start_run_loop = [&](std::string, wqb::session::BrainClientContext,
                              std::string) -> common::Status {
    // Only the first loop start fails. The later one reports success without running anything, so
    // its run stays active for the limit check at the end.
    if (++loop_starts == 1) return common::fail("运行中的任务不能重复启动，请先停止任务");
    return {};
  };
  flow.state->runner_settings.TEST_start_steps = steps;
  const auto commands = step_flow_commands();
  const auto start = std::find_if(commands.begin(), commands.end(), [](const Command& c) {
    return c.name == "brain_start_step1_run";
  });
  ASSERT_NE(start, commands.end());
  auto request = nlohmann::json::parse(kStep1Request);
  // Four out of a pool of ten leaves enough for a second run of four with different expressions.
  request["maxRun"] = 4;
  const std::string args = nlohmann::json{{"request", request}}.dump();

  EXPECT_EQ(flow.invoke(start->handler, start->name, args),
            "error: 运行中的任务不能重复启动，请先停止任务");
  const auto& paths = flow.state->storage;
  auto db = must(storage::open_workspace_database(paths));
  const auto ids = testing::column_texts(db, "SELECT id FROM step_runs");
  ASSERT_EQ(ids.size(), 1u);
  const auto failed = must(runner::load_step_run(paths, ids[0]));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "stopped");
  EXPECT_EQ(failed->current_stage, std::string(runner::kInterruptedRunStage));
  EXPECT_EQ(failed->stop_reason, std::string(runner::stop_reason::kLoopStartFailed));
  EXPECT_TRUE(failed->finished_at);
  // DISTINCT yielding the single value "stopped" means that no expression row of the failed run
  // kept another status.
  EXPECT_EQ(testing::column_texts(db, "SELECT DISTINCT status FROM step_run_expressions"),
            std::vector<std::string>{"stopped"});
  // With a limit of 1, one run still counted as active would block the next start.
  EXPECT_EQ(must(runner::count_active_step_runs(paths)), 0u);
  for (const auto& name : flow.event_names()) EXPECT_NE(name, "task-concurrency-updated");

  // The slot of the limit (1) is free again: the next start runs, on the expressions the
  // stopped run does not hold.
  const auto next = nlohmann::json::parse(flow.invoke(start->handler, start->name, args));
  EXPECT_EQ(next["task"]["status"], "queued");
  EXPECT_EQ(next["task"]["totalScheduled"], 4);
  // Two runs of 4 give 8 distinct hashes, so they share none: the stopped run keeps its
  // expressions although its slot is free.
  EXPECT_EQ(
      testing::query_int(db, "SELECT COUNT(DISTINCT expression_hash) FROM step_run_expressions"),
      8);
  EXPECT_EQ(loop_starts, 2);

  // With that run active the limit refuses the next start in the workspace: no run, no event.
  flow.app.events.clear();
  EXPECT_EQ(flow.invoke(start->handler, start->name, args),
            "error: 现在同时运行的任务已经有 1 个了，请等其中一个跑完后再添加");
  // Still the failed run and the queued one: the limit is applied before a row is written, and the
  // loop counter below has not moved either.
  EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM step_runs"), 2);
  EXPECT_EQ(loop_starts, 2);
  for (const auto& name : flow.event_names()) EXPECT_NE(name, "task-concurrency-updated");
}

TEST(StepFlowStart, SeedStageStartNamesItsRunAndScope) {
  FlowApp flow;
  auto db = must(storage::open_workspace_database(flow.state->storage));
  // A step3 start takes its seeds from step2 alphas, so the tag here ends in step2 where the step2
  // test used a 1step tag.
  testing::exec(db,
                "INSERT INTO alphas (alpha_id, expression, expression_hash, decay, tag, region, "
                "universe, delay, instrument_type, status, is_sharpe, is_fitness, is_long_count, "
                "is_short_count, last_synced_at) VALUES ('A1', 'rank(close)', 'h', 4, "
                "'analyst4_USA_step2', 'USA', 'TOP3000', 1, 'EQUITY', 'UNSUBMITTED', 2, 2, 500, "
                "500, 'now')");
  StubRunner stub;
  // Differs from the stub's default of 3, so the limit checked below must have come from this
  // setting.
  stub.limit = 8;
  stub.install(*flow.state);
  const std::string out = flow.invoke(
      brain_start_step3_run, "brain_start_step3_run",
      R"({"request":{"strategyId":"step3_default","datasetId":"","region":"USA","delay":1,)"
      R"("universe":"TOP3000","instrumentType":"EQUITY","neutralization":"MARKET","maxRun":7}})");
  EXPECT_EQ(nlohmann::json::parse(out)["mode"], "fresh");
  ASSERT_EQ(stub.created.size(), 1u);
  const auto& run = stub.created[0].run;
  EXPECT_EQ(run.id_prefix, "step3-run");
  // The request has no seedQuery, so the numbers after EQUITY are the command's defaults. Only the
  // beginning of the scope is pinned.
  EXPECT_TRUE(
      run.scope_hash.starts_with("step3:analyst4:USA:TOP3000:1:EQUITY:1:0.75:100:100:"
                                 "none:none:seed"))
      << run.scope_hash;
  // The neutralization does not appear in the pinned part of the scope text, but it enters the
  // consumption hash through this scope, with the run's own scope_hash as the last field.
  app_service::RunScope scope{"step3_default", "analyst4", "USA",    1,
                              "TOP3000",       "EQUITY",   "MARKET", run.scope_hash};
  EXPECT_EQ(run.consumption_scope_hash,
            app_service::build_consumption_scope_hash(app_service::Stage::kStep3, scope));
  EXPECT_FALSE(run.reused_expression_pool);
  EXPECT_EQ(stub.created[0].limit, 8u);
  EXPECT_EQ(stub.loops[0].runs_event, "step3:runs-updated");
}

TEST(StepFlowPrepare, AnAccountSwitchDuringTheFetchWritesIntoTheFirstWorkspaceOnly) {
  FlowApp flow;
  flow.fake.set_fields(120);
  const auto first = flow.state->storage;  // shares the slot with the state
  const auto other_db = flow.dir.path() / storage::workspace_file_name("other");
  {
    // The second workspace needs its schema before the switch, because its pool rows are counted
    // at the end. The block closes this connection first.
    auto db = testing::create_test_database(other_db);
    must(storage::apply_workspace_schema(db));
  }
  // Copied by value before the build starts, since the slot behind it will point to the other
  // workspace afterwards.
  storage::ActiveWorkspace first_workspace = *must(first.active_workspace->get());
  bool switched = false;
  app_service::step1::Step1BuildOptions options;
  // The build's pause hook is the way into the middle of the fetch. On its first call it swaps
  // both the active workspace and the user id, as an account switch would; later calls change
  // nothing.
  options.sleep = [&](std::stop_token, std::chrono::milliseconds) {
    if (!switched) {
      auto slot = must(flow.state->storage.active_workspace->lock());
      slot.replace({"other", other_db});
      flow.state->workspace_user_id->set("other");
      switched = true;
    }
    return true;
  };
  auto request = must(app_service::read_step1_flow_request(nlohmann::json::parse(kStep1Request)));
  auto out = run_brain_prepare_step1_run(*flow.state, flow.app, request, options);
  ASSERT_TRUE(out) << out.error();
  // Without a switch both counts below would read the same workspace and say nothing about where
  // the rows went.
  EXPECT_TRUE(switched);

  // A separate set of paths is pointed back at the saved workspace, because the original copy now
  // follows the slot to "other".
  auto pinned_first = storage::make_storage_paths(flow.dir.path(), testing::kTestDbKey);
  must(pinned_first.active_workspace->lock()).replace(first_workspace);
  EXPECT_GT(testing::pool_row_count(pinned_first), 0u);
  EXPECT_EQ(testing::pool_row_count(flow.state->storage), 0u);  // now "other"
}

// Through the dispatcher as the page does it, against the fake platform's catalogue and
// simulations: the prepared pool is started, its run simulates every chosen expression and
// the alphas land in the library.
TEST(StepFlowEndToEnd, PrepareThenStartRunsStageOneToItsStoredAlphas) {
  FlowApp flow;
  flow.fake.set_fields(2);
  auto sims = fakes::install_fake_brain_simulations(flow.fake.brain);
  testing::SkippingClock clock;
  app_service::stage_runner::RunnerSettings settings;
  // The settings keep a bare pointer to this local clock, so the run must have ended before the
  // test returns.
  settings.clock = &clock;
  settings.sleeper = std::make_shared<testing::SkippingSleeper>(clock, 1ms);
  flow.state->runner_settings = settings;
  common::TaskRuntime runtime;
  lib::Dispatcher dispatcher(flow.app, runtime, flow.state);
  lib::register_commands(dispatcher);

  auto call = [&](const std::string& name, const nlohmann::json& args) {
    const std::string out = call_through(dispatcher, name, args.dump());
    // Errors are wrapped as an object, so the value() lookups below fall back to their defaults
    // and the assertion prints the error text instead of throwing on a parse.
    return out.starts_with("error: ") ? nlohmann::json{{"error", out}} : nlohmann::json::parse(out);
  };
  auto request = nlohmann::json::parse(kStep1Request);
  request["maxRun"] = 3;

  const auto prepared = call("brain_prepare_step1_run", {{"request", request}});
  ASSERT_EQ(prepared.value("selectedExpressionCount", 0), 3) << prepared.dump();
  const auto started = call("brain_start_step1_run", {{"request", request}});
  // Asserted before the fields are indexed: started is const, and indexing a const object by a
  // missing key is not allowed.
  ASSERT_EQ(started.value("mode", ""), "resumed") << started.dump();
  EXPECT_EQ(started["reusedExpressionPool"], true);
  const std::string run_id = started["task"].value("runId", "");
  EXPECT_EQ(run_id.rfind("step1-run", 0), 0u) << run_id;

  // The start answers while the run goes on in the background, so the rows can be checked only
  // once the registry reports the end.
  ASSERT_TRUE(flow.state->run_registry->wait_until_ended(run_id, 60s));
  auto db = must(storage::open_workspace_database(flow.state->storage));
  EXPECT_EQ(testing::column_texts(db,
                                  "SELECT status || '/' || total_completed FROM step_runs "
                                  "WHERE id = '" +
                                      run_id + "'"),
            std::vector<std::string>{"completed/3"});
  // The join counts expression rows of this run whose alpha_id exists in the library, so 3 means
  // each of the three chosen expressions led to a stored alpha.
  EXPECT_EQ(testing::column_texts(
                db,
                "SELECT CAST(COUNT(*) AS TEXT) FROM alphas a JOIN step_run_expressions e ON "
                "a.alpha_id = e.alpha_id WHERE e.run_id = '" +
                    run_id + "'"),
            std::vector<std::string>{"3"});
  const auto names = flow.event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "task-concurrency-updated"), names.end());
  // The dispatcher's tasks are stopped first and the run loops after them, both while the clock,
  // settings and state they use are still alive.
  runtime.shutdown(10s);
  flow.state->run_registry->shutdown(10s);
}

}  // namespace
}  // namespace signalyard::commands
