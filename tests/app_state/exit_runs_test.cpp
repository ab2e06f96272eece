/*
 * Tests how the runs still active in a workspace are stopped when the application exits.
 * stop_active_runs does the database work and returns a status, while stop_active_runs_before_exit
 * returns nothing and announces the run lists through an event sink. The first two tests seed rows
 * on a connection of their own, run the exit and read the result back on a new connection. The
 * second also keeps one writer thread per run busy during the exit, to show that the stored totals
 * still agree with the expression rows.
 */
#include "app_state/exit_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_service/stage_runner/run_records.h"
#include "app_service/stage_runner/run_store.h"
#include "support/database.h"
#include "support/recording_event_sink.h"
#include "support/workspace_fixture.h"

namespace signalyard::app_state {
namespace {
using testing::column_texts;
using testing::insert_expression;
using testing::insert_run;
using testing::must;

// The order matters, because the recorded names are compared as a whole vector: the three step
// lists come first and the concurrency update last.
const std::vector<std::string> kExitEvents = {"step1:runs-updated", "step2:runs-updated",
                                              "step3:runs-updated", "task-concurrency-updated"};

TEST(ExitRunsTest, StopsOnlyActiveRunsAndAnnouncesTheLists) {
  testing::TempDir dir;
  auto paths = testing::workspace_paths(dir.path());
  {
    // The inner scope closes this connection before the exit opens the workspace for itself.
    auto db = must(storage::open_workspace_database(paths));
    insert_run(db, "live", "running", "2026-01-01T00:00:00Z");
    insert_expression(db, "l1", "live", 1, "completed");
    insert_expression(db, "l2", "live", 2, "submitted");
    insert_expression(db, "l3", "live", 3, "pending");
    insert_run(db, "done", "completed", "2026-01-02T00:00:00Z");
    // A run that waits for biometrics does not count as active, so neither it nor its pending
    // expression p1 may change.
    insert_run(db, "paused", "waiting_biometric", "2026-01-03T00:00:00Z");
    insert_expression(db, "p1", "paused", 1, "pending");
    insert_run(db, "halted", "stopped", "2026-01-04T00:00:00Z");
  }
  testing::RecordingEventSink events;
  stop_active_runs_before_exit(paths, events);
  EXPECT_EQ(events.names(), kExitEvents);

  auto db = must(storage::open_workspace_database(paths));
  // The last column is 1 only where finished_at is set. The run halted was already stopped before
  // the exit, so it keeps its old stage and gets no finishing time.
  EXPECT_EQ(column_texts(db,
                         "SELECT id || ' ' || status || ' ' || current_stage || ' ' || "
                         "(finished_at IS NOT NULL) FROM step_runs ORDER BY id"),
            (std::vector<std::string>{
                "done completed working 0", "halted stopped working 0",
                std::string("live stopped ") + app_service::stage_runner::kStoppedRunStage + " 1",
                "paused waiting_biometric working 0"}));
  EXPECT_EQ(column_texts(db, "SELECT id || ':' || status FROM step_run_expressions ORDER BY id"),
            (std::vector<std::string>{"l1:completed", "l2:stopped", "l3:stopped", "p1:pending"}));
  // Three rows are scheduled, none is in flight and l1 alone is completed. The cursor is the
  // highest sequence number that is not pending; it is 3 and not 2 because l3 had already gone
  // from pending to stopped when the totals were counted.
  EXPECT_EQ(column_texts(db,
                         "SELECT total_scheduled || ' ' || total_running || ' ' || "
                         "total_completed || ' ' || cursor FROM step_runs WHERE id = 'live'"),
            std::vector<std::string>{"3 0 1 3"});
  EXPECT_EQ(column_texts(db,
                         "SELECT id || ' ' || stop_reason FROM step_runs WHERE stop_reason "
                         "IS NOT NULL"),
            std::vector<std::string>{"live application_exit"});

  // A second exit finds nothing live and announces the lists again.
  events.clear();
  // The lists are announced whether or not a run was stopped, so callers cannot read the events as
  // proof of a change.
  stop_active_runs_before_exit(paths, events);
  EXPECT_EQ(events.names(), kExitEvents);
}

// The exit comes while run loops are live: each keeps writing its own view of the totals (two
// expressions in flight), as a loop does, with writes that expect the run to be running. After
// the exit every run is stopped and its totals are those of its rows: no loop's view came in
// between the recount and the stop.
TEST(ExitRunsTest, LiveLoopsCannotWriteTheirViewOverTheExitRecount) {
  namespace runner = app_service::stage_runner;
  testing::TempDir dir;
  auto paths = testing::workspace_paths(dir.path());
  constexpr int kRuns = 12;
  std::vector<std::string> ids;
  {
    auto db = must(storage::open_workspace_database(paths));
    // Counting from 10 gives two digits to every id and every seconds field, run10 to run21, so
    // text order equals creation order and the timestamps stay valid.
    for (int i = 0; i < kRuns; ++i) {
      const std::string id = "run" + std::to_string(10 + i);
      insert_run(db, id, "running", "2026-01-01T00:00:" + std::to_string(10 + i) + "Z");
      insert_expression(db, id + "-1", id, 1, "completed");
      insert_expression(db, id + "-2", id, 2, "submitted");
      insert_expression(db, id + "-3", id, 3, "running");
      insert_expression(db, id + "-4", id, 4, "pending");
      ids.push_back(id);
    }
  }

  std::atomic<bool> done{false};
  std::atomic<int> live{0};
  std::vector<std::thread> loops;
  for (const auto& id : ids) {
    // The id is copied into the thread, while done, live and paths are captured by reference and
    // have to outlive it; the joins below see to that.
    loops.emplace_back([&, id] {
      // Each loop opens its own connection, so the writers compete at the database and not over a
      // shared handle.
      auto db = must(storage::open_workspace_database(paths));
      runner::RunCounterCache cache;
      {
        auto lock = must(cache.lock());
        // This view is right before the exit and wrong after it: 2 running and cursor 3, where the
        // recount gives 0 and 4. A late write would therefore show up in both columns.
        lock->total_scheduled = 4;
        lock->total_running = 2;
        lock->total_completed = 1;
        lock->cursor = 3;
      }
      bool counted = false;
      while (!done.load()) {
        // The numbers never change, so the cache is marked as changed again on each round. The
        // lock is a temporary that ends with this statement and is not held during the write
        // below.
        must(cache.lock())->dirty = true;
        auto wrote = runner::write_running_run_progress(db, id, cache);
        // The outer test is for a call without error, the inner one for a run that was still
        // running when it was written. Failed writes are tolerated, and each loop counts itself
        // once, at its first accepted write.
        if (wrote && *wrote && !counted) {
          counted = true;
          live.fetch_add(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  while (live.load() < kRuns) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // By now all 12 loops have had a write accepted, so the stop really does meet live writers.
  const auto st = stop_active_runs(paths);
  // The loops are ended and joined before the status is asserted. A fatal assertion returns at
  // once, and destroying a std::thread that is still joinable terminates the program.
  done.store(true);
  for (auto& loop : loops) loop.join();
  ASSERT_TRUE(st) << st.error().message();

  auto db = must(storage::open_workspace_database(paths));
  // DISTINCT folds the 12 runs into one line, so a single run with another status or reason would
  // add a second line.
  EXPECT_EQ(column_texts(db, "SELECT DISTINCT status || ' ' || stop_reason FROM step_runs"),
            std::vector<std::string>{"stopped application_exit"});
  const auto stored = column_texts(
      db,
      "SELECT id || ' ' || total_scheduled || ' ' || total_running || ' ' || total_completed || "
      "' ' || total_invalid || ' ' || total_submit_retry || ' ' || cursor FROM step_runs "
      "ORDER BY id");
  // The totals are worked out again in plain SQL from the expression rows. A submit_retry row
  // counts both as running and in its own column, and submit_failed counts as invalid.
  const auto recounted = column_texts(
      db,
      "SELECT r.id || ' ' || "
      "(SELECT COUNT(*) FROM step_run_expressions e WHERE e.run_id = r.id) || ' ' || "
      "(SELECT COUNT(*) FROM step_run_expressions e WHERE e.run_id = r.id AND e.status IN "
      "('dispatching', 'submitted', 'running', 'submit_retry')) || ' ' || "
      "(SELECT COUNT(*) FROM step_run_expressions e WHERE e.run_id = r.id AND "
      "e.status = 'completed') || ' ' || "
      "(SELECT COUNT(*) FROM step_run_expressions e WHERE e.run_id = r.id AND e.status IN "
      "('invalid', 'submit_failed')) || ' ' || "
      "(SELECT COUNT(*) FROM step_run_expressions e WHERE e.run_id = r.id AND "
      "e.status = 'submit_retry') || ' ' || "
      "(SELECT COALESCE(MAX(sequence_no), 0) FROM step_run_expressions e WHERE "
      "e.run_id = r.id AND e.status <> 'pending') FROM step_runs r ORDER BY r.id");
  EXPECT_EQ(stored, recounted);
  // Agreement alone could hide two equally wrong results, so one run is pinned: 4 scheduled, 0
  // running, 1 completed, 0 invalid, 0 to retry, cursor 4.
  EXPECT_EQ(recounted.front(), "run10 4 0 1 0 0 4");
}

TEST(ExitRunsTest, WithoutAWorkspaceNothingIsAnnounced) {
  testing::TempDir dir;
  // These paths have a folder and a key, but no workspace was made active, so the stop fails
  // before there is a database to open.
  auto paths = storage::make_storage_paths(dir.path(), testing::kTestDbKey);
  auto st = stop_active_runs(paths);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "当前 Brain 账号工作区未初始化，请先完成 Brain 登录");
  testing::RecordingEventSink events;
  stop_active_runs_before_exit(paths, events);
  EXPECT_TRUE(events.names().empty());
}

}  // namespace
}  // namespace signalyard::app_state
