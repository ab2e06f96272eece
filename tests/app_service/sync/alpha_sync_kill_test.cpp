// A sync process killed outright (kill -9) in the middle of a page leaves whole pages only,
// and the next sync completes the library without fetching the stored alphas again.
//
// The sync runs in a child process: this test binary again, with the child test selected and
// the fake platform's URL and the data folder in its environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_service/sync/alpha_sync.h"
#include "app_service/sync/alpha_sync_fixture.h"

extern char** environ;

namespace signalyard::app_service::alphas {
namespace {

using namespace std::chrono_literals;
using testing::must;

constexpr const char* kChildUrl = "SY_SYNC_CHILD_URL";
constexpr const char* kChildDir = "SY_SYNC_CHILD_DIR";

const AlphaSyncRequest kRequest{std::string("2024-01-01"), std::string("2026-01-01")};

TEST(AlphaSyncChild, RunsOneSyncWhenStartedByTheKillTest) {
  const char* url = std::getenv(kChildUrl);
  const char* dir = std::getenv(kChildDir);
  if (url == nullptr || dir == nullptr) GTEST_SKIP() << "only run as the kill test's child";
  testing::RecordingEventSink events;
  AlphaSyncContext context;
  context.status = std::make_shared<AlphaSyncState>();
  context.events = &events;
  context.paths = testing::workspace_paths(dir, testing::kSyncUserId, /*apply_schema=*/false);
  context.workspace = *must(context.paths.active_workspace->get());
  context.client.config = wqb::session::make_brain_api_config(url, "https://web.example.test");
  context.client.session_manager = std::make_shared<wqb::session::BrainSessionManager>();
  context.client.session_manager->state.credentials =
      wqb::session::BrainCredentials{testing::kSyncUsername, testing::kSyncPassword};
  context.pacing = {1ms, 0ms, 0ms};
  ASSERT_TRUE(begin_alpha_sync(*context.status, events, kRequest, common::system_clock()));
  run_alpha_sync(context, kRequest);
}

TEST(AlphaSyncKill, AKilledSyncLeavesWholePagesAndTheNextSyncFetchesOnlyTheRest) {
  testing::SyncFixture f;
  for (int i = 0; i < 600; ++i) {
    f.library->add(fmt::format("K{:04}", i), testing::created_text(100 + i, i % 2 ? 480 : -300));
  }

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildUrl) + "=" + f.brain.base_url());
  env.push_back(std::string(kChildDir) + "=" + f.dir.path().string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=AlphaSyncChild.RunsOneSyncWhenStartedByTheKillTest";
  char* argv[] = {self.data(), filter.data(), nullptr};

  std::atomic<pid_t> child{0};
  std::atomic<int> fetched{0};
  // Killed while the third page is being fetched: two pages are committed by then.
  f.library->on_fetch([&](const std::string&) {
    const pid_t target = child.load();
    if (++fetched == 250 && target > 0) ::kill(target, SIGKILL);
  });
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  child = pid;
  int wait_status = 0;
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(wait_status)) << "the child ended by itself: " << wait_status;
  EXPECT_EQ(WTERMSIG(wait_status), SIGKILL);
  f.library->on_fetch({});

  auto db = f.db();
  EXPECT_EQ(testing::column_texts(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  const auto committed = testing::column_texts(db, "SELECT alpha_id FROM alphas");
  EXPECT_EQ(committed.size(), 200u);

  const auto status = f.run(kRequest);
  EXPECT_TRUE(status.succeeded) << status.last_error.value_or("");
  EXPECT_EQ(f.stored(), 600);
  EXPECT_EQ(status.skipped_count, 200u);
  const auto fetches = f.library->fetches();
  for (const auto& id : committed) EXPECT_EQ(fetches.at(id), 1) << id;
}

}  // namespace
}  // namespace signalyard::app_service::alphas
