// Another process holding the workspace's write lock for longer than the busy time-out (a
// backup, the sqlcipher shell, a second instance) delays the run loops, the sync and the check;
// it never stops a run, loses or repeats an expression, or drops a page or a verdict.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app_service/check/qualified_check_fixture.h"
#include "app_service/check/qualified_check_task.h"
#include "app_service/stage_runner/stage_runner_test_world.h"
#include "app_service/sync/alpha_sync.h"
#include "support/machine_service.h"

namespace signalyard::app_service::stage_runner {
namespace {

using namespace std::chrono_literals;
using testing::must;

// The sqlcipher shell, holding the write lock of `path` from start() until release().
class OutsideWriter {
 public:
  explicit OutsideWriter(const std::filesystem::path& path) : path_(path) {}
  ~OutsideWriter() { release(); }

  // True once the shell holds the lock.
  bool start() {
    const std::string command = "sqlcipher -batch '" + path_.string() + "' > /dev/null 2>&1";
    shell_ = ::popen(command.c_str(), "w");
    if (shell_ == nullptr) return false;
    const std::string script = std::string(".timeout 30000\nPRAGMA key = '") + testing::kTestDbKey +
                               "';\nBEGIN IMMEDIATE;\n";
    ::fputs(script.c_str(), shell_);
    ::fflush(shell_);
    auto probe = must(storage::open_keyed_connection(path_, testing::kTestDbKey));
    must(probe.set_busy_timeout(0));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (!probe.execute("BEGIN IMMEDIATE")) return true;  // the shell has it
      (void)probe.execute("ROLLBACK");
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void release() {
    if (shell_ == nullptr) return;
    ::fputs("COMMIT;\n.quit\n", shell_);
    ::pclose(shell_);
    shell_ = nullptr;
  }

 private:
  std::filesystem::path path_;
  FILE* shell_ = nullptr;
};

TEST(BusyDatabaseTest, ALongOutsideWriteLockDelaysRunsSyncAndCheckWithoutLosingAnything) {
  if (::system("command -v sqlcipher >/dev/null 2>&1") != 0) {
    SY_SKIP_WITHOUT("the sqlcipher shell is not installed");
  }
  // One workspace for all: the check's (with the sync's fake alpha library) and the runs'.
  testing::CheckFixture check;
  testing::RunnerWorld w;
  w.paths = check.paths();
  const auto db_path = must(w.paths.active_workspace->get())->db_path;

  // Simulations that keep the loops polling (and writing their stage texts) through the hold:
  // each poll is 5 s of the runs' clock and 50 ms of real time.
  w.sleeper = std::make_shared<testing::SkippingSleeper>(w.clock, 50ms);
  fakes::SimulationLife life;
  for (int i = 1; i <= 60; ++i) life.push_back(fakes::progress(i / 100.0));
  life.push_back(fakes::finished("COMPLETE", "*"));
  w.sims->set_default_life(life);

  // The sync lists its alphas from a platform of its own: the check's platform has no
  // submitted alpha, so the check decides every target without a correlation.
  testing::SyncFixture online;
  for (int i = 0; i < 30; ++i) {
    online.library->add(fmt::format("SYNC{:03}", i), testing::created_text(100 + i));
  }
  for (int i = 0; i < 5; ++i) check.add(testing::target_alpha(fmt::format("T{}", i)));

  std::vector<std::string> runs;
  std::vector<std::string> expressions;
  for (int r = 0; r < 8; ++r) {
    std::vector<std::string> pool;
    for (int e = 0; e < 2; ++e) pool.push_back(fmt::format("rank(f{}_{})", r, e));
    expressions.insert(expressions.end(), pool.begin(), pool.end());
    runs.push_back(w.start(pool, fmt::format("scope{}", r)));
  }

  OutsideWriter writer(db_path);
  ASSERT_TRUE(writer.start()) << "the shell did not take the write lock";
  const auto held_since = std::chrono::steady_clock::now();

  // The sync and the check start while the lock is held.
  auto sync_context = online.context();
  sync_context.paths = w.paths;
  sync_context.workspace = *must(w.paths.active_workspace->get());
  const alphas::AlphaSyncRequest sync_request{std::string("2024-01-01"), std::string("2026-01-01")};
  ASSERT_TRUE(alphas::begin_alpha_sync(*sync_context.status, online.events, sync_request,
                                       common::system_clock()));
  std::thread sync([&] { alphas::run_alpha_sync(sync_context, sync_request); });
  auto check_context = check.context();
  std::thread checker([&] { alphas::qualified_alpha_check_task(check_context, {}); });

  std::this_thread::sleep_until(held_since + 20s);
  // Nothing gave up meanwhile.
  for (const auto& id : runs) EXPECT_TRUE(w.registry.is_live(id)) << id;
  writer.release();

  sync.join();
  checker.join();
  for (const auto& id : runs) ASSERT_TRUE(w.wait_end(id, 120s)) << id;

  for (const auto& id : runs) {
    SCOPED_TRACE(id);
    EXPECT_EQ(w.status(id), "completed");
    const std::string stored = w.totals(id);
    EXPECT_EQ(stored, "2/0/2/0/0/2");
    EXPECT_EQ(w.recounted(id), stored);
  }
  EXPECT_TRUE(w.notes->failed().empty());
  // Every expression completed with its alpha stored, each posted once.
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM step_run_expressions WHERE status = 'completed' AND "
                  "alpha_id IN (SELECT alpha_id FROM alphas)"),
            "16");
  EXPECT_EQ(w.brain.count("POST", "/simulations"), expressions.size());
  for (const auto& e : expressions) EXPECT_EQ(w.sims->accepted_for(e), 1u) << e;

  const auto synced = sync_context.status->snapshot();
  EXPECT_TRUE(synced.succeeded) << synced.last_error.value_or("");
  EXPECT_EQ(synced.synced_count, 30u);
  EXPECT_EQ(synced.failed_count, 0u);
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM alphas WHERE alpha_id LIKE 'SYNC%'"), "30");

  const auto checked = check.status->snapshot();
  EXPECT_FALSE(checked.is_running);
  EXPECT_FALSE(checked.last_error) << *checked.last_error;
  EXPECT_EQ(checked.failed_target_count, 0u);
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM alphas WHERE alpha_id LIKE 'T%' AND "
                  "submission_override = 1"),
            "5");
}

}  // namespace
}  // namespace signalyard::app_service::stage_runner
