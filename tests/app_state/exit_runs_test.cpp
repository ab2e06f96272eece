#include "app_state/exit_runs.h"

#include <gtest/gtest.h>

#include "app_service/stage_runner/run_records.h"
#include "support/database.h"
#include "support/recording_event_sink.h"
#include "support/workspace_fixture.h"

namespace signalyard::app_state {
namespace {
using testing::column_texts;
using testing::insert_expression;
using testing::insert_run;
using testing::must;

const std::vector<std::string> kExitEvents = {"step1:runs-updated", "step2:runs-updated",
                                              "step3:runs-updated", "task-concurrency-updated"};

TEST(ExitRunsTest, StopsOnlyActiveRunsAndAnnouncesTheLists) {
  testing::TempDir dir;
  auto paths = testing::workspace_paths(dir.path());
  {
    auto db = must(storage::open_workspace_database(paths));
    insert_run(db, "live", "running", "2026-01-01T00:00:00Z");
    insert_expression(db, "l1", "live", 1, "completed");
    insert_expression(db, "l2", "live", 2, "submitted");
    insert_expression(db, "l3", "live", 3, "pending");
    insert_run(db, "done", "completed", "2026-01-02T00:00:00Z");
    insert_run(db, "paused", "waiting_biometric", "2026-01-03T00:00:00Z");
    insert_expression(db, "p1", "paused", 1, "pending");
    insert_run(db, "halted", "stopped", "2026-01-04T00:00:00Z");
  }
  testing::RecordingEventSink events;
  stop_active_runs_before_exit(paths, events);
  EXPECT_EQ(events.names(), kExitEvents);

  auto db = must(storage::open_workspace_database(paths));
  EXPECT_EQ(column_texts(db,
                         "SELECT id || ' ' || status || ' ' || current_stage || ' ' || "
                         "(finished_at IS NOT NULL) FROM step_runs ORDER BY id"),
            (std::vector<std::string>{
                "done completed working 0", "halted stopped working 0",
                std::string("live stopped ") + app_service::stage_runner::kStoppedRunStage + " 1",
                "paused waiting_biometric working 0"}));
  EXPECT_EQ(column_texts(db, "SELECT id || ':' || status FROM step_run_expressions ORDER BY id"),
            (std::vector<std::string>{"l1:completed", "l2:stopped", "l3:stopped", "p1:pending"}));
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
  stop_active_runs_before_exit(paths, events);
  EXPECT_EQ(events.names(), kExitEvents);
}

TEST(ExitRunsTest, WithoutAWorkspaceNothingIsAnnounced) {
  testing::TempDir dir;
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
