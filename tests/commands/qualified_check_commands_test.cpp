/*
 * Tests starting the qualified alpha check and reading its status, with the background work held
 * back. The spawner in CheckApp stores each task instead of running it, so a started check stays
 * in its running state until a test calls the stored task by hand. That lets one test look at the
 * status and the event count before, during and after a run. Results are compared as plain
 * strings, either the dumped JSON or an error with a prefix that tells which stage refused the
 * request.
 */
#include "commands/qualified_check_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "fakes/fake_brain_server.h"
#include "support/database.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"
#include "wqb/session/config.h"

namespace signalyard::commands {
namespace {

constexpr const char* kEvent = "alphas:qualified-check-updated";

// A signed-in application whose spawned tasks wait until the test runs them.
struct CheckApp {
  fakes::FakeBrainServer brain;
  testing::TempDir dir;
  testing::FakeApp app;
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>();
  std::mutex mutex;
  std::vector<CommandCall::TaskFn> tasks;
  // Two threads can get here at once in the racing test, so the push is done under the mutex. It
  // returns true without having run anything.
  CommandCall::Spawner spawn = [this](std::string, CommandCall::TaskFn fn) {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(fn));
    return true;
  };

  CheckApp() {
    brain.add_account({.username = "ana@example.com", .password = "pw", .user_id = "AB1"});
    state->brain_api_config =
        wqb::session::make_brain_api_config(brain.base_url(), "https://web.example.test");
    state->brain_session_manager->state.credentials =
        wqb::session::BrainCredentials{"ana@example.com", "pw"};
    state->storage = testing::workspace_paths(dir.path(), "AB1");
    state->workspace_user_id->set("AB1");
  }

  // A request that cannot be read gives "invalid: ", while one that reads well but is refused by
  // the command gives "error: ". A missing query fails at the first stage, an unknown mode only at
  // the second.
  std::string start(const char* request) {
    auto read = read_qualified_alpha_check_request(nlohmann::json::parse(request));
    if (!read) return "invalid: " + read.error().message();
    const Output out = run_brain_start_qualified_alpha_check(*state, app, nullptr, *read, spawn);
    if (!out) return "error: " + out.error();
    return common::json::dump(*out);
  }
  std::size_t events() const {
    std::size_t n = 0;
    for (const auto& name : app.events.names()) n += name == kEvent;
    return n;
  }
};

TEST(QualifiedCheckCommands, StatusBeforeAnyCheck) {
  CheckApp app;
  EXPECT_EQ(common::json::dump(*run_brain_get_qualified_alpha_check_status(*app.state)),
            R"({"isRunning":false,"phase":"","scopeLabel":null,"totalSubmittedCount":0,)"
            R"("processedSubmittedCount":0,"cachedSubmittedCount":0,"totalTargetCount":0,)"
            R"("processedTargetCount":0,"successTargetCount":0,"failedTargetCount":0,)"
            R"("submittableTargetCount":0,"blockedTargetCount":0,"currentAlphaId":null,)"
            R"("lastError":null,"startedAt":null,"finishedAt":null})");
}

TEST(QualifiedCheckCommands, RacingStartsGiveOneTaskAndOneResetEvent) {
  CheckApp app;
  const char* request = R"({"query":{},"mode":"FAST"})";
  auto first = std::async(std::launch::async, [&] { return app.start(request); });
  auto second = std::async(std::launch::async, [&] { return app.start(request); });
  const std::string a = first.get();
  const std::string b = second.get();
  EXPECT_EQ(a, b);
  // The request said "FAST" in capitals and still got the fast label, so the mode is matched
  // without regard to case.
  EXPECT_NE(a.find(R"("isRunning":true,"phase":"正在准备快速检查达标 Alpha 是否可提交",)"
                   R"("scopeLabel":"快速检查 · 全部数据")"),
            std::string::npos)
      << a;
  EXPECT_EQ(app.tasks.size(), 1u);
  EXPECT_EQ(app.events(), 1u);

  // While it runs: the same status, no event; a bad mode fails even now.
  EXPECT_EQ(app.start(R"({"query":{},"mode":"full"})"), a);
  EXPECT_EQ(app.start(R"({"query":{},"mode":" fast"})"),
            "error: invalid qualified alpha check mode:  fast");
  EXPECT_EQ(app.events(), 1u);

  // The task finds no target in the empty library and completes.
  app.tasks[0](std::stop_token{});
  const auto status = app.state->qualified_alpha_check_status->snapshot();
  EXPECT_FALSE(status.is_running);
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_EQ(status.phase, "达标 Alpha 可提交检查完成，结果已更新");
  EXPECT_TRUE(status.finished_at);
  EXPECT_EQ(status.scope_label, "快速检查 · 全部数据");
  // One event came from the start, so the task itself sent two.
  EXPECT_EQ(app.events(), 3u);
}

TEST(QualifiedCheckCommands, GuardAndRequestErrors) {
  CheckApp app;
  app.state->workspace_user_id->set("OTHER");
  EXPECT_EQ(app.start(R"({"query":{}})"),
            "error: 当前 Brain 工作区和登录账号不一致，请重新验证 Brain 账号");
  // The workspace still does not match here, but reading the request comes first, so the missing
  // field is what gets reported.
  EXPECT_EQ(app.start(R"({"mode":"fast"})"), "invalid: missing field `query`");
  EXPECT_EQ(app.events(), 0u);
  EXPECT_TRUE(app.tasks.empty());
}

}  // namespace
}  // namespace signalyard::commands
