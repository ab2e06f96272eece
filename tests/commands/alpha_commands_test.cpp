/*
 * Calls the alpha command handlers directly with JSON argument text, against a fake platform and a
 * workspace database. AlphaApp signs in first, and its invoke() then turns a command's outcome
 * into one string. Work a command starts in the background goes to the task runtime, so a sync
 * outlives the call that began it and is followed through the shared sync status. Several cases
 * check order as well as results: arguments before the database, and the account guard before the
 * sync.
 */
#include "commands/alpha_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_service/sync/alpha_sync_fixture.h"
#include "commands/signed_in_state.h"
#include "common/json/writer.h"
#include "common/task_runtime.h"
#include "support/fake_app.h"
#include "wqb/client/alpha_test_bodies.h"

namespace signalyard::commands {
namespace {

using namespace std::chrono_literals;
using testing::must;

// The application after a login: the fake platform's alpha library, saved credentials (the
// first call logs in by itself) and the user's workspace ready.
struct AlphaApp {
  testing::SyncFixture sync;
  testing::FakeApp app;
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>();
  common::TaskRuntime runtime;

  AlphaApp() {
    testing::sign_in(*state, sync);
    app.manage(state);
    app.manage(std::shared_ptr<notifications::NotificationSink>(sync.notifications));
  }
  // The destructor body runs before the members are destroyed, so a sync still running is brought
  // to an end while the state and the fake platform it uses exist.
  ~AlphaApp() { runtime.shutdown(30s); }

  // The command's JSON text, or "error: " and its text.
  std::string invoke(Handler handler, const std::string& name, const std::string& args) {
    // The last argument is how a command starts background work: the task goes to the fixture's
    // runtime and the handler returns without waiting for it.
    CommandCall call(name, nlohmann::json::parse(args), app, state, {}, {},
                     [this](std::string task, CommandCall::TaskFn fn) {
                       return runtime.spawn(std::move(task), std::move(fn));
                     });
    const Output out = handler(call);
    if (!out) return "error: " + out.error();
    return common::json::dump(*out);
  }

  // Polls for at most 3000 times 10 ms, about 30 s. After that it returns the snapshot even if the
  // sync is still running, so a caller has to check the outcome itself.
  app_service::alphas::AlphaSyncStatus wait_for_sync() {
    for (int i = 0; i < 3000 && state->alpha_sync_status->snapshot().is_running; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return state->alpha_sync_status->snapshot();
  }
};

TEST(BrainListLocalAlphas, MalformedQueriesFailBeforeTheDatabaseOpens) {
  AlphaApp fake;
  // These paths have no user workspace, so opening the database fails with its own text. A
  // malformed query that gets the argument error instead shows that parsing came first; the valid
  // empty query at the end reaches the workspace error.
  fake.state->storage = storage::make_storage_paths(fake.sync.dir.path(), testing::kTestDbKey);
  const char* queries[] = {
      R"({"query":{"limit":-1}})",
      R"({"query":[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})",
      R"({"query":{"offset":"3"}})",
      R"({})",
  };
  // The cases are a negative limit, an array with too many elements, a number sent as text and a
  // missing query.
  for (const char* args : queries) {
    const std::string out = fake.invoke(brain_list_local_alphas, "brain_list_local_alphas", args);
    EXPECT_TRUE(
        out.starts_with("error: invalid args `query` for command `brain_list_local_alphas`"))
        << out;
  }
  EXPECT_EQ(fake.invoke(brain_list_local_alphas, "brain_list_local_alphas", R"({"query":{}})"),
            "error: 当前 Brain 账号工作区未初始化，请先完成 Brain 登录");
}

// The count is read afresh at each call: 0 rows ask for an initial sync, one inserted row ends
// that, and losing the workspace gives an error instead of a count of 0.
TEST(BrainGetAlphaBootstrapState, EmptyThenOne) {
  AlphaApp fake;
  const auto state = [&] {
    return fake.invoke(brain_get_alpha_bootstrap_state, "brain_get_alpha_bootstrap_state", "{}");
  };
  EXPECT_EQ(state(), R"({"alphaCount":0,"requiresInitialSync":true})");
  auto db = fake.sync.db();
  testing::exec(db,
                "INSERT INTO alphas (alpha_id, expression, expression_hash, last_synced_at) "
                "VALUES ('a', 'x', 'h', 't')");
  EXPECT_EQ(state(), R"({"alphaCount":1,"requiresInitialSync":false})");
  fake.state->storage = storage::make_storage_paths(fake.sync.dir.path(), testing::kTestDbKey);
  EXPECT_EQ(state(), "error: 当前 Brain 账号工作区未初始化，请先完成 Brain 登录");
}

// The answer and the stored row differ on purpose: the page gets the platform's GREEN, while the
// database holds the computed RED.
TEST(BrainSyncAlphaDetail, ReturnsThePlatformRecordAndStoresTheComputedColour) {
  AlphaApp fake;
  fake.sync.library->add("kqx7Vz1", "2025-03-01T10:00:00-05:00",
                         wqb::client::test_bodies::kFullAlpha);
  const std::string out =
      fake.invoke(brain_sync_alpha_detail, "brain_sync_alpha_detail", R"({"alphaId":"kqx7Vz1"})");
  // The ordered JSON type keeps keys as they stand in the text. The default type would sort them
  // and the check of the order below would mean nothing.
  const auto detail = nlohmann::ordered_json::parse(out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : detail.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id",           "alphaType",     "author",       "settings",     "regular",
                "dateCreated",  "dateSubmitted", "dateModified", "name",         "favorite",
                "hidden",       "color",         "category",     "tags",         "classifications",
                "grade",        "stage",         "status",       "isMetrics",    "osMetrics",
                "trainMetrics", "testMetrics",   "prodMetrics",  "competitions", "themes",
                "pyramids",     "pyramidThemes", "team",         "origin"}));
  EXPECT_EQ(detail["color"], "GREEN");
  EXPECT_EQ(detail["pyramidThemes"], nlohmann::ordered_json::parse(R"({"a":1})"));
  EXPECT_EQ(detail["osMetrics"], nullptr);
  EXPECT_EQ(common::json::dump(detail["regular"]),
            R"j({"code":"rank(close / open)","description":"idea","operatorCount":2})j");
  // Test metrics that have no values still come out as an object with null fields and an empty
  // check list, unlike osMetrics, which is null as a whole.
  EXPECT_EQ(common::json::dump(detail["testMetrics"]),
            R"({"pnl":null,"bookSize":null,"longCount":null,"shortCount":null,"turnover":null,)"
            R"("returns":null,"drawdown":null,"margin":null,"sharpe":null,"fitness":null,)"
            R"("startDate":null,"checks":[]})");
  auto db = fake.sync.db();
  EXPECT_EQ(testing::column_texts(db, "SELECT color FROM alphas"), std::vector<std::string>{"RED"});

  EXPECT_EQ(
      fake.invoke(brain_sync_alpha_detail, "brain_sync_alpha_detail", R"({"alphaId":"nope"})"),
      "error: GET /alphas/nope returned error status");
  // The failed fetch neither added a row nor removed the one stored before.
  EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM alphas"), 1);
}

TEST(BrainSyncAllAlphas, RequestArgumentErrors) {
  AlphaApp fake;
  struct Case {
    const char* args;
    const char* reason;
  };
  // The request may also come as an array of its two fields, so one element is too few and three
  // are too many. An error inside an object names the field first.
  const Case cases[] = {
      {R"({"request":5})", "invalid type: integer `5`, expected struct AlphaSyncRequest"},
      {R"({"request":["2024-05-01"]})",
       "invalid length 1, expected struct AlphaSyncRequest with 2 elements"},
      {R"({"request":{"dateCreatedGte":1}})", "dateCreatedGte: invalid type: integer `1`"},
      {R"({"request":[null,null,null]})", "invalid length"},
  };
  for (const auto& c : cases) {
    const std::string out = fake.invoke(brain_sync_all_alphas, "brain_sync_all_alphas", c.args);
    EXPECT_TRUE(
        out.starts_with("error: invalid args `request` for command `brain_sync_all_alphas`: "))
        << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
  }
  // A refused request leaves no trace: no event was sent and the status does not count it as an
  // attempt.
  EXPECT_TRUE(fake.app.events.names().empty());
  EXPECT_FALSE(fake.state->alpha_sync_status->snapshot().has_attempted);
}

TEST(BrainSyncAllAlphas, TheGuardRunsFirst) {
  AlphaApp fake;
  // The workspace now belongs to another user than the login, which must stop the command before
  // it announces a sync.
  fake.state->workspace_user_id->set("UB99999");
  EXPECT_EQ(fake.invoke(brain_sync_all_alphas, "brain_sync_all_alphas", R"({"request":{}})"),
            "error: 当前 Brain 工作区和登录账号不一致，请重新验证 Brain 账号");
  EXPECT_TRUE(fake.app.events.names().empty());
}

TEST(BrainSyncAllAlphas, TwoConcurrentStartsRunOneSync) {
  AlphaApp fake;
  // The scripted answer below dates A1 at 08:01:40 with offset +08:00, which is 00:01:40 UTC: 100
  // seconds into the day, 480 minutes of offset.
  fake.sync.library->add("A1", testing::created_text(100, 480));
  // The first probe waits, so both starts happen while the sync is in its first step.
  fake.sync.brain.script("GET", "/users/self/alphas",
                         fakes::FakeAnswer::json(R"({"count":1,"next":null,"previous":null,)"
                                                 R"("results":[{"id":"A1","dateCreated":)"
                                                 R"("2025-01-01T08:01:40+08:00","settings":{},)"
                                                 R"("tags":[],"classifications":[]}]})")
                             .after(1500ms));
  // Both threads block on this shared future and are released together, which makes their starts
  // overlap as closely as possible.
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  std::string outs[2];
  std::thread callers[2];
  for (int i = 0; i < 2; ++i) {
    callers[i] = std::thread([&, i] {
      ready.wait();
      outs[i] = fake.invoke(brain_sync_all_alphas, "brain_sync_all_alphas",
                            R"({"request":{"dateCreatedGte":null}})");
    });
  }
  go.set_value();
  for (auto& t : callers) t.join();
  // The 1.5 s delay still holds the sync in its first step, so the single event is that of the
  // start. A second one would mean the second caller had started a sync too.
  EXPECT_EQ(fake.app.events.names(), std::vector<std::string>{"alphas:sync-updated"});
  for (const auto& out : outs) {
    const auto status = nlohmann::json::parse(out);
    EXPECT_EQ(status["isRunning"], true) << out;
    EXPECT_EQ(status["scopeLabel"], "全部数据") << out;
    // The same start time in both answers shows that the later caller was given the status of the
    // sync already running.
    EXPECT_EQ(status["startedAt"], nlohmann::json::parse(outs[0])["startedAt"]);
  }
  const auto status = fake.wait_for_sync();
  EXPECT_TRUE(status.succeeded) << status.last_error.value_or("");
  // A probe is a list call for one alpha without date bounds. Scripted answers do not reach the
  // library, so its calls number one fewer than the server's requests.
  std::size_t probes = 0;
  for (const auto& call : fake.sync.library->list_calls()) {
    if (call.limit == 1 && !call.after && !call.before) ++probes;
  }
  EXPECT_EQ(probes, 1u);  // the first probe was the scripted answer
  EXPECT_EQ(
      fake.sync.brain.count("GET", "/users/self/alphas") - fake.sync.library->list_calls().size(),
      1u);
  EXPECT_EQ(fake.sync.stored(), 1);
  // Once the sync has ended, the status command reports the same snapshot the test read directly.
  EXPECT_EQ(fake.invoke(brain_get_alpha_sync_status, "brain_get_alpha_sync_status", "{}"),
            common::json::write(status));
}

}  // namespace
}  // namespace signalyard::commands
