#include "commands/step_flow_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app_service/stage_flow_fixture.h"
#include "common/json/writer.h"
#include "common/task_runtime.h"
#include "lib/dispatcher.h"
#include "support/fake_app.h"

namespace signalyard::commands {
namespace {

using testing::must;
using namespace std::chrono_literals;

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
    state->brain_session_manager->state.credentials = context.session_manager->state.credentials;
    state->storage = testing::workspace_paths(dir.path(), testing::kFlowUserId);
    state->workspace_user_id->set(testing::kFlowUserId);
    app.manage(state);
  }

  std::string invoke(const std::function<Output(CommandCall&)>& handler, const std::string& name,
                     const std::string& args) {
    CommandCall call(name, nlohmann::json::parse(args), app, state);
    const Output out = handler(call);
    if (!out) return "error: " + out.error();
    return common::json::dump(*out);
  }

  std::vector<std::string> event_names() const { return app.events.names(); }
};

// A stage runner whose creation and loop start are recorded.
struct StubRunner {
  std::uint64_t limit = 3;
  std::optional<std::string> refusal;
  std::vector<NewStepRun> created;
  std::vector<RunLoopStart> loops;

  StageRunner runner() {
    return StageRunner{
        [this](const app_state::AppState&) -> common::Result<std::uint64_t> { return limit; },
        [this](const NewStepRun& run) -> common::Result<CreatedStepRun> {
          if (refusal) return common::fail(*refusal);
          created.push_back(run);
          CreatedStepRun out;
          out.mode = run.reused ? "resumed" : "fresh";
          out.reused_expression_pool = run.reused;
          out.task.id = run.id_prefix + "-1";
          out.task.step_name = run.step_name;
          out.task.status = "queued";
          out.task.scope_hash = run.scope_hash;
          out.task.max_run = run.max_run;
          return out;
        },
        [this](shell::AppHandle&, RunLoopStart start) { loops.push_back(std::move(start)); }};
  }
};

void store_stage1_pool(const storage::StoragePaths& paths, std::uint64_t n) {
  std::vector<app_service::ExpressionPoolRow> rows;
  for (std::uint64_t i = 1; i <= n; ++i) {
    rows.push_back({"rank(x" + std::to_string(i) + ")", "h", i, 5});
  }
  must(app_service::replace_expression_pool(paths, "analyst4", "step1_default", "analyst4", rows));
  auto db = must(storage::open_workspace_database(paths));
  testing::exec(db,
                "INSERT INTO app_meta(key, value) VALUES "
                "('step1_expression_generator_version', 'step1-gen-v2026-05-08')");
}

TEST(StepFlowDispatcher, PrepareIsRegisteredAndTheGuardComesBeforeValidation) {
  FlowApp flow;
  flow.state->workspace_user_id = std::make_shared<app_state::WorkspaceUser>();  // not ready
  common::TaskRuntime runtime;
  lib::Dispatcher dispatcher(flow.app, runtime, flow.state);
  lib::register_commands(dispatcher);

  auto call = [&](const std::string& name, const std::string& args) {
    std::promise<Output> reply;
    auto answer = reply.get_future();
    shell::Invocation inv;
    inv.name = name;
    inv.args = nlohmann::json::parse(args);
    inv.reply = [&reply](Output out) { reply.set_value(std::move(out)); };
    EXPECT_TRUE(dispatcher.invoke(std::move(inv)));
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
    Output out = answer.get();
    return out ? common::json::dump(*out) : "error: " + out.error();
  };
  auto zero = nlohmann::json::parse(kStep1Request);
  zero["maxRun"] = 0;
  EXPECT_EQ(call("brain_prepare_step1_run", nlohmann::json{{"request", zero}}.dump()),
            "error: 当前 Brain 工作区还没有准备好，请先重新验证 Brain 账号");
  EXPECT_EQ(call("brain_prepare_step2_run", R"({"request":{}})"),
            "error: invalid args `request` for command `brain_prepare_step2_run`: missing field "
            "`strategyId`");
  EXPECT_EQ(call("brain_start_step3_run", R"({"request":{}})"),
            "error: command brain_start_step3_run is not available yet");

  // Bound to a runner, the starts replace their placeholders.
  StubRunner stub;
  for (auto& command : step_flow_start_commands(stub.runner())) dispatcher.add(command);
  EXPECT_EQ(dispatcher.mode_of("brain_start_step2_run"), Mode::Task);
  EXPECT_EQ(call("brain_start_step3_run", R"({"request":{}})"),
            "error: invalid args `request` for command `brain_start_step3_run`: missing field "
            "`strategyId`");
  EXPECT_EQ(call("brain_start_step1_run", nlohmann::json{{"request", zero}}.dump()),
            "error: 当前 Brain 工作区还没有准备好，请先重新验证 Brain 账号");
  EXPECT_TRUE(stub.created.empty());
  runtime.shutdown(10s);
  EXPECT_EQ(flow.fake.brain.count("GET", "/data-fields"), 0u);
}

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
  for (int i = 0; i < 100; ++i) EXPECT_EQ(json["runnableExpressions"][i]["sequenceNo"], i + 1);
  // Key layout and values other than the list.
  auto ordered = nlohmann::ordered_json::parse(out);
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
  EXPECT_EQ(flow.fake.brain.count("GET", "/data-fields"), 0u);

  // A maxRun past the signed range previews the whole pool.
  auto huge = nlohmann::json::parse(kStep1Request);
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
  EXPECT_EQ(flow.invoke(brain_prepare_step2_run, "brain_prepare_step2_run", request),
            "error: 当前筛选条件下未找到可用于 step2 的 step1 alpha 表达式");
  auto db = must(storage::open_workspace_database(flow.state->storage));
  testing::exec(db,
                "INSERT INTO alphas (alpha_id, expression, expression_hash, decay, tag, region, "
                "universe, delay, instrument_type, status, is_sharpe, is_fitness, is_long_count, "
                "is_short_count, last_synced_at) VALUES ('A1', 'rank(close)', 'h', 4, "
                "'analyst4_usa_1step', 'USA', 'TOP3000', 1, 'EQUITY', 'UNSUBMITTED', 2, 2, 500, "
                "500, 'now')");
  auto out = nlohmann::ordered_json::parse(
      flow.invoke(brain_prepare_step2_run, "brain_prepare_step2_run", request));
  std::vector<std::string> keys;
  for (const auto& [key, _] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"runScope", "totalSeedCount", "totalExpressionCount",
                                            "selectedExpressionCount", "simulationTemplate",
                                            "runnableExpressions"}));
  EXPECT_EQ(common::json::dump(out["simulationTemplate"]),
            R"({"instrumentType":"EQUITY","region":"USA","universe":"TOP3000","delay":1,)"
            R"("neutralization":"N"})");
  EXPECT_EQ(out["selectedExpressionCount"], 5);
  EXPECT_EQ(out["runnableExpressions"][0]["decay"], 4);
  EXPECT_EQ(out["totalSeedCount"], 1);
}

TEST(StepFlowStart, PrepareThenStartResumesTheStoredPool) {
  FlowApp flow;
  flow.fake.set_fields(3);
  StubRunner stub;
  const auto runner = stub.runner();
  const std::string args = std::string(R"({"request":)") + kStep1Request + "}";
  ASSERT_EQ(flow.invoke(brain_prepare_step1_run, "brain_prepare_step1_run", args).rfind("{", 0),
            0u);
  flow.app.events.clear();

  const std::string out =
      flow.invoke([&](CommandCall& call) { return brain_start_step1_run(call, runner); },
                  "brain_start_step1_run", args);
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
  EXPECT_EQ(flow.fake.brain.count("GET", "/data-fields"), 1u);

  ASSERT_EQ(stub.created.size(), 1u);
  const NewStepRun& run = stub.created[0];
  EXPECT_EQ(run.id_prefix, "step1-run");
  EXPECT_EQ(run.step_name, "step1");
  EXPECT_EQ(run.dataset_id, "analyst4");
  EXPECT_EQ(run.scope_hash, "analyst4");
  EXPECT_EQ(run.consumption_scope_hash, "34a1325fbe0902f0");
  EXPECT_EQ(run.status, "queued");
  EXPECT_EQ(run.current_stage, "dispatching");
  EXPECT_EQ(run.n_jobs, 1u);
  EXPECT_EQ(run.max_run, 100u);
  EXPECT_GT(run.total_generated, 0u);
  EXPECT_TRUE(run.reused);
  EXPECT_EQ(run.limit, 3u);
  ASSERT_EQ(stub.loops.size(), 1u);
  EXPECT_EQ(stub.loops[0].run_id, "step1-run-1");
  EXPECT_EQ(stub.loops[0].runs_updated_event, "step1:runs-updated");
}

TEST(StepFlowStart, RefusedStartsStartNothingAndEmitNoConcurrencyEvent) {
  FlowApp flow;
  store_stage1_pool(flow.state->storage, 10);
  StubRunner stub;
  stub.refusal = "现在同时运行的任务已经有 3 个了，请等其中一个跑完后再添加";
  const auto runner = stub.runner();
  auto start = [&](const nlohmann::json& request) {
    return flow.invoke([&](CommandCall& call) { return brain_start_step1_run(call, runner); },
                       "brain_start_step1_run", nlohmann::json{{"request", request}}.dump());
  };
  EXPECT_EQ(start(nlohmann::json::parse(kStep1Request)),
            "error: 现在同时运行的任务已经有 3 个了，请等其中一个跑完后再添加");

  stub.refusal.reset();
  auto huge = nlohmann::json::parse(kStep1Request);
  huge["maxRun"] = 9223372036854775808ULL;
  EXPECT_EQ(start(huge), "error: step1 max_run 不能大于 9223372036854775807");
  auto zero = nlohmann::json::parse(kStep1Request);
  zero["maxRun"] = 0;
  EXPECT_EQ(start(zero), "error: step1 max_run 必须大于 0");

  EXPECT_TRUE(stub.created.empty());
  EXPECT_TRUE(stub.loops.empty());
  for (const auto& name : flow.event_names()) EXPECT_NE(name, "task-concurrency-updated");
}

TEST(StepFlowStart, SeedStageStartNamesItsRunAndScope) {
  FlowApp flow;
  auto db = must(storage::open_workspace_database(flow.state->storage));
  testing::exec(db,
                "INSERT INTO alphas (alpha_id, expression, expression_hash, decay, tag, region, "
                "universe, delay, instrument_type, status, is_sharpe, is_fitness, is_long_count, "
                "is_short_count, last_synced_at) VALUES ('A1', 'rank(close)', 'h', 4, "
                "'analyst4_USA_step2', 'USA', 'TOP3000', 1, 'EQUITY', 'UNSUBMITTED', 2, 2, 500, "
                "500, 'now')");
  StubRunner stub;
  stub.limit = 8;
  const auto runner = stub.runner();
  const std::string out = flow.invoke(
      [&](CommandCall& call) { return brain_start_step3_run(call, runner); },
      "brain_start_step3_run",
      R"({"request":{"strategyId":"step3_default","datasetId":"","region":"USA","delay":1,)"
      R"("universe":"TOP3000","instrumentType":"EQUITY","neutralization":"MARKET","maxRun":7}})");
  EXPECT_EQ(nlohmann::json::parse(out)["mode"], "fresh");
  ASSERT_EQ(stub.created.size(), 1u);
  const NewStepRun& run = stub.created[0];
  EXPECT_EQ(run.id_prefix, "step3-run");
  EXPECT_TRUE(
      run.scope_hash.starts_with("step3:analyst4:USA:TOP3000:1:EQUITY:1:0.75:100:100:"
                                 "none:none:seed"))
      << run.scope_hash;
  app_service::RunScope scope{"step3_default", "analyst4", "USA",    1,
                              "TOP3000",       "EQUITY",   "MARKET", run.scope_hash};
  EXPECT_EQ(run.consumption_scope_hash,
            app_service::build_consumption_scope_hash(app_service::Stage::kStep3, scope));
  EXPECT_FALSE(run.reused);
  EXPECT_EQ(run.limit, 8u);
  EXPECT_EQ(stub.loops[0].runs_updated_event, "step3:runs-updated");
}

TEST(StepFlowPrepare, AnAccountSwitchDuringTheFetchWritesIntoTheFirstWorkspaceOnly) {
  FlowApp flow;
  flow.fake.set_fields(120);
  const auto first = flow.state->storage;  // shares the slot with the state
  const auto other_db = flow.dir.path() / storage::workspace_file_name("other");
  {
    auto db = must(storage::open_encrypted_database(testing::kTestDbKey, other_db));
    must(storage::apply_workspace_schema(db));
  }
  storage::ActiveWorkspace first_workspace = *must(first.active_workspace->get());
  bool switched = false;
  app_service::step1::Step1BuildOptions options;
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
  EXPECT_TRUE(switched);

  auto pinned_first = storage::make_storage_paths(flow.dir.path(), testing::kTestDbKey);
  must(pinned_first.active_workspace->lock()).replace(first_workspace);
  EXPECT_GT(testing::pool_row_count(pinned_first), 0u);
  EXPECT_EQ(testing::pool_row_count(flow.state->storage), 0u);  // now "other"
}

}  // namespace
}  // namespace signalyard::commands
