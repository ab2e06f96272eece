/*
 * Checks what happens to stage runs when the program is closed, using a real encrypted workspace
 * file and a fake app that records dialogs, events and exit codes. A window event on main leads,
 * after a confirmation or directly when the window is gone, to stop_active_runs_on_exit(). That
 * call marks live runs and their open expressions as stopped, emits the update events and asks the
 * app to exit with code 0. The workspace is found through the AppState, so a test must call
 * activate() first if the runs are to be touched.
 */
#include "lib/exit_handling.h"

#include <gtest/gtest.h>

#include <memory>

#include "app_state/app_state.h"
#include "storage/storage_paths.h"
#include "support/fake_app.h"
#include "support/workspace_fixture.h"

namespace signalyard::lib {
namespace {

using testing::column_texts;
using testing::insert_fresh_expression;
using testing::insert_fresh_run;
using testing::kTestDbKey;

// In the order of emission; the tests compare the lists element by element.
const std::vector<std::string> kFourEvents = {"step1:runs-updated", "step2:runs-updated",
                                              "step3:runs-updated", "task-concurrency-updated"};

// Seeds one run for each status that matters and leaves the workspace inactive, so each test
// decides whether the code can find it.
class ExitHandlingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = std::make_shared<app_state::AppState>();
    state->storage = storage::make_storage_paths(dir.path(), kTestDbKey);
    // The tests rely on this copy sharing active_workspace with the state the app manages;
    // activate() goes through it.
    paths = state->storage;
    app.manage(state);

    const auto db_path = dir.path() / storage::workspace_file_name("u1");
    auto db = testing::create_workspace(db_path, kTestDbKey);
    // The live runs are running, queued and stopping. This one has an expression in each state of
    // interest, so a single query shows which are stopped and which are kept.
    insert_fresh_run(db, "run-running", "step1", "running", "2026-01-05T00:00:00Z");
    insert_fresh_expression(db, "e1", "run-running", 1, "completed");
    insert_fresh_expression(db, "e2", "run-running", 2, "running");
    insert_fresh_expression(db, "e3", "run-running", 3, "pending");
    insert_fresh_expression(db, "e4", "run-running", 4, "submit_retry");
    insert_fresh_expression(db, "e5", "run-running", 5, "invalid");
    insert_fresh_run(db, "run-queued", "step2", "queued", "2026-01-04T00:00:00Z");
    insert_fresh_run(db, "run-stopping", "step3", "stopping", "2026-01-03T00:00:00Z");
    insert_fresh_run(db, "run-completed", "step1", "completed", "2026-01-02T00:00:00Z");
    // Waiting for the user and not live, with a pending expression that must survive the exit.
    insert_fresh_run(db, "run-biometric", "step1", "waiting_biometric", "2026-01-01T00:00:00Z");
    insert_fresh_expression(db, "b1", "run-biometric", 1, "pending");
    insert_fresh_run(db, "run-stopped", "step2", "stopped", "2026-01-01T00:00:01Z");
    // Closed before the code under test opens the same file on its own connection.
    db.close();
    workspace = storage::ActiveWorkspace{"u1", db_path};
  }

  // ASSERT_TRUE leaves only this function on failure; the calling test goes on.
  void activate() {
    auto guard = paths.active_workspace->lock();
    ASSERT_TRUE(guard);
    guard->replace(workspace);
  }

  // Opens a new connection for every query, so it sees what was really written to the file. It
  // uses the path directly and works without an active workspace.
  std::vector<std::string> rows(const std::string& sql) {
    auto db = testing::must(storage::open_encrypted_database(kTestDbKey, workspace.db_path));
    return column_texts(db, sql);
  }
  std::string run_field(const std::string& id, const std::string& column) {
    // The cast makes counters come back as text, so total_running is compared with "0". A missing
    // row gives "<missing>", which differs from the "<null>" of an empty column.
    auto out = rows("SELECT CAST(" + column + " AS TEXT) FROM step_runs WHERE id = '" + id + "'");
    return out.empty() ? "<missing>" : out.front();
  }

  testing::TempDir dir;
  storage::StoragePaths paths;
  storage::ActiveWorkspace workspace;
  testing::FakeApp app;
};

TEST_F(ExitHandlingTest, StopsOnlyLiveRunsAndTheirOpenExpressions) {
  activate();
  stop_active_runs_on_exit(app);

  for (const char* id : {"run-running", "run-queued", "run-stopping"}) {
    EXPECT_EQ(run_field(id, "status"), "stopped") << id;
    EXPECT_EQ(run_field(id, "current_stage"),
              "任务已停止。想接着跑时，点击任务卡片上的“继续运行”即可。")
        << id;
    EXPECT_NE(run_field(id, "finished_at"), "<null>") << id;
  }
  EXPECT_EQ(rows("SELECT status FROM step_run_expressions WHERE run_id = 'run-running' "
                 "ORDER BY sequence_no"),
            (std::vector<std::string>{"completed", "stopped", "stopped", "stopped", "invalid"}));
  // Counters are recounted from the expressions: nothing is running any more.
  EXPECT_EQ(run_field("run-running", "total_running"), "0");

  EXPECT_EQ(run_field("run-completed", "status"), "completed");
  EXPECT_EQ(run_field("run-biometric", "status"), "waiting_biometric");
  EXPECT_EQ(run_field("run-biometric", "finished_at"), "<null>");
  EXPECT_EQ(rows("SELECT status FROM step_run_expressions WHERE run_id = 'run-biometric'"),
            std::vector<std::string>{"pending"});
  // Still the text the fixture inserted, so a run that was already stopped is not rewritten with
  // the new message.
  EXPECT_EQ(run_field("run-stopped", "current_stage"), "running stage");

  // One set of four events although three runs were stopped: they are emitted once per exit, not
  // once per run.
  EXPECT_EQ(app.events.names(), kFourEvents);
  for (const auto& e : app.events.events()) EXPECT_TRUE(e.payload.is_null());
  EXPECT_EQ(app.exits(), std::vector<int>{0});
}

TEST_F(ExitHandlingTest, RunningTwiceFindsNothingLiveAndStillEmitsAndExits) {
  activate();
  stop_active_runs_on_exit(app);
  // Kept to show that the second pass does not give an already stopped run a new finish time.
  const auto finished = run_field("run-running", "finished_at");
  stop_active_runs_on_exit(app);
  EXPECT_EQ(run_field("run-running", "finished_at"), finished);
  std::vector<std::string> twice = kFourEvents;
  twice.insert(twice.end(), kFourEvents.begin(), kFourEvents.end());
  EXPECT_EQ(app.events.names(), twice);
  EXPECT_EQ(app.exits(), (std::vector<int>{0, 0}));
}

TEST_F(ExitHandlingTest, WithoutAnActiveWorkspaceNothingIsEmittedAndTheExitCodeIsStillZero) {
  stop_active_runs_on_exit(app);
  EXPECT_TRUE(app.events.names().empty());
  EXPECT_EQ(app.exits(), std::vector<int>{0});
  // The file exists and the test can read it, but without an active workspace the exit code must
  // leave it alone.
  EXPECT_EQ(run_field("run-running", "status"), "running");
}

TEST_F(ExitHandlingTest, CloseRequestOfMainAsksAndCancelKeepsEverything) {
  activate();
  shell::WindowEvent close("main", shell::WindowEvent::Kind::CloseRequested);
  // Set before the event because the answer is used inside on_window_event().
  app.set_answer(false);
  on_window_event(close, app);
  EXPECT_TRUE(close.close_prevented());
  ASSERT_EQ(app.dialogs().size(), 1u);
  const auto dialog = app.dialogs().front();
  EXPECT_EQ(dialog.title, "退出确认");
  EXPECT_EQ(dialog.message, "确认退出软件吗？");
  EXPECT_EQ(dialog.confirm_label, "退出");
  EXPECT_EQ(dialog.cancel_label, "取消");
  EXPECT_TRUE(app.exits().empty());
  EXPECT_TRUE(app.events.names().empty());
  EXPECT_EQ(run_field("run-running", "status"), "running");
}

TEST_F(ExitHandlingTest, CloseRequestOfMainConfirmedStopsRunsAndExitsWhileHoldingTheClose) {
  activate();
  shell::WindowEvent close("main", shell::WindowEvent::Kind::CloseRequested);
  app.set_answer(true);
  on_window_event(close, app);
  // The close is held back even after a yes: the program ends through the exit request, once the
  // runs are stopped.
  EXPECT_TRUE(close.close_prevented());
  EXPECT_EQ(run_field("run-running", "status"), "stopped");
  EXPECT_EQ(app.exits(), std::vector<int>{0});
}

TEST_F(ExitHandlingTest, OtherWindowsAndEventsAreLeftToTheShell) {
  activate();
  shell::WindowEvent splash_close("splashscreen", shell::WindowEvent::Kind::CloseRequested);
  on_window_event(splash_close, app);
  EXPECT_FALSE(splash_close.close_prevented());
  shell::WindowEvent splash_gone("splashscreen", shell::WindowEvent::Kind::Destroyed);
  on_window_event(splash_gone, app);
  EXPECT_TRUE(app.dialogs().empty());
  EXPECT_TRUE(app.exits().empty());

  // With main already destroyed there is nothing left to hold back, so the runs are stopped and
  // the exit requested without a question.
  shell::WindowEvent main_gone("main", shell::WindowEvent::Kind::Destroyed);
  on_window_event(main_gone, app);
  EXPECT_TRUE(app.dialogs().empty());
  EXPECT_EQ(run_field("run-queued", "status"), "stopped");
  EXPECT_EQ(app.exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace signalyard::lib
