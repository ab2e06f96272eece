/*
 * Tests what happens when a user's encrypted workspace database becomes the active one. Activation
 * validates the file, points the storage slot at it, brings its data up to date, stops live runs
 * that have no loop in this process, and only then publishes the user id that marks the workspace
 * as ready. Several tests break this chain at one step and check which parts of the state have
 * moved and what a repeated activation does. The slot, the user id and the run registry live in
 * the fixture's state and carry over from one activation to the next.
 */
#include "app_state/workspace_activation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "app_service/stage_runner/run_store.h"
#include "storage/database.h"
#include "support/database.h"
#include "support/memory_credential_store.h"
#include "support/recording_notifications.h"
#include "support/workspace_fixture.h"

namespace signalyard::app_state {
namespace {
using testing::column_texts;
using testing::exec;
using testing::insert_expression;
using testing::insert_run;
using testing::kTestDbKey;
using testing::must;
using testing::query_int;
using testing::RecordingNotifications;

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the paths and the credential store are filled in. No workspace is active yet, so the
    // first activation in a test starts from an empty slot and no user id.
    state_.storage = storage::make_storage_paths(dir_.path(), kTestDbKey);
    state_.credential_store = std::make_shared<platform::InMemoryCredentialStore>();
  }
  std::filesystem::path db_path(const std::string& user) {
    return dir_ / storage::workspace_file_name(user);
  }
  // A workspace of `user` with the current schema, not yet active.
  storage::Connection prepare(const std::string& user) {
    auto db = testing::create_test_database(db_path(user));
    must(storage::apply_workspace_schema(db));
    return db;
  }
  common::Status activate(const std::string& user) {
    return activate_brain_workspace(notifications_, state_, user);
  }
  // A workspace of `user` that an earlier activation migrated, left for another user's: the
  // next activation of `user` writes nothing before its recovery.
  storage::Connection migrated_and_left(const std::string& user) {
    // The returned connections are dropped at once, which closes both files before the activations
    // open them.
    prepare(user);
    prepare("other");
    must(activate(user));
    // Moving on to another user is needed because activating the user who is already active does
    // no recovery at all.
    must(activate("other"));
    // The file already exists here, so this opens it again with its schema in place. Rows the
    // caller adds now are newer than the migration and are first seen by the next activation.
    return testing::create_test_database(db_path(user));
  }
  // The live-run fixture: two running, one queued, one completed run.
  void fill_live_runs(storage::Connection& db) {
    insert_run(db, "old-running", "running", "2026-01-01T00:00:00Z");
    insert_expression(db, "o1", "old-running", 1, "completed");
    insert_expression(db, "o2", "old-running", 2, "running");
    insert_expression(db, "o3", "old-running", 3, "pending");
    // The queued run is the newest but is inserted second, so neither insertion order nor its
    // reverse gives the newest-first order expected of the notifications.
    insert_run(db, "new-queued", "queued", "2026-01-03T00:00:00Z", "step2");
    insert_expression(db, "q1", "new-queued", 1, "pending");
    insert_run(db, "mid-running", "running", "2026-01-02T00:00:00Z", "step3");
    insert_expression(db, "m1", "mid-running", 1, "submit_retry");
    insert_expression(db, "m2", "mid-running", 2, "invalid");
    insert_expression(db, "m3", "mid-running", 3, "dispatching");
    insert_run(db, "done", "completed", "2026-01-04T00:00:00Z");
    // A pending expression under a completed run: it must stay pending, because recovery goes by
    // the status of the run and not by that of the expression alone.
    insert_expression(db, "d1", "done", 1, "pending");
  }

  testing::TempDir dir_;
  AppState state_;
  RecordingNotifications notifications_;
};

TEST_F(ActivationTest, StopsInterruptedRunsRecountsThemAndAnnouncesEach) {
  {
    auto db = prepare("U.1");
    fill_live_runs(db);
  }
  must(activate("U.1"));
  EXPECT_EQ(state_.workspace_user_id->get(), "U.1");
  auto slot = must(state_.storage.active_workspace->get());
  ASSERT_TRUE(slot);
  // The slot has to hold the user id unchanged, dot included, beside the path of that user's file.
  EXPECT_EQ(*slot, (storage::ActiveWorkspace{"U.1", db_path("U.1")}));

  auto db = must(storage::open_workspace_database(state_.storage));
  EXPECT_EQ(column_texts(db,
                         "SELECT id || ' ' || status || ' ' || current_stage FROM step_runs "
                         "ORDER BY id"),
            (std::vector<std::string>{"done completed working",
                                      std::string("mid-running stopped ") + kRecoveredRunStage,
                                      std::string("new-queued stopped ") + kRecoveredRunStage,
                                      std::string("old-running stopped ") + kRecoveredRunStage}));
  EXPECT_EQ(column_texts(db,
                         "SELECT DISTINCT COALESCE(stop_reason, '-') FROM step_runs WHERE "
                         "status = 'stopped'"),
            std::vector<std::string>{"application_restart"});
  // One recovery time for every row it stopped.
  const auto finished =
      column_texts(db, "SELECT DISTINCT finished_at FROM step_runs WHERE status = 'stopped'");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].ends_with("Z"));
  // The stopped expressions carry the same time as the runs' finished_at, so one timestamp has to
  // be taken for the whole recovery and not one per row.
  EXPECT_EQ(column_texts(db,
                         "SELECT DISTINCT updated_at FROM step_run_expressions "
                         "WHERE status = 'stopped'"),
            finished);
  EXPECT_EQ(column_texts(db, "SELECT id || ':' || status FROM step_run_expressions ORDER BY id"),
            (std::vector<std::string>{"d1:pending", "m1:stopped", "m2:invalid", "m3:stopped",
                                      "o1:completed", "o2:stopped", "o3:stopped", "q1:stopped"}));
  // Counters recomputed from the expressions: scheduled, running, completed, invalid,
  // submit_retry, cursor.
  EXPECT_EQ(column_texts(db,
                         "SELECT id || ' ' || total_scheduled || ' ' || total_running || ' ' || "
                         "total_completed || ' ' || total_invalid || ' ' || total_submit_retry || "
                         "' ' || cursor FROM step_runs ORDER BY id"),
            (std::vector<std::string>{"done 99 99 99 99 99 99", "mid-running 3 0 0 1 0 3",
                                      "new-queued 1 0 0 0 0 1", "old-running 3 0 1 0 0 3"}));

  const auto failed = notifications_.failed();
  ASSERT_EQ(failed.size(), 3u);
  const char* expected_order[] = {"new-queued", "mid-running", "old-running"};  // newest first
  const char* expected_stage[] = {"step2", "step3", "step1"};
  for (int i = 0; i < 3; ++i) {
    const auto& n = failed[static_cast<std::size_t>(i)];
    EXPECT_EQ(n.run_id, expected_order[i]);
    // The stage reported is the step the run belongs to, not the current_stage text that recovery
    // has just overwritten.
    EXPECT_EQ(n.stage, expected_stage[i]);
    // Dataset and neutralization are derived from the run id in the fixture rows, so a
    // notification filled from another run's row would be noticed.
    EXPECT_EQ(n.dataset_id, std::string("ds-") + expected_order[i]);
    EXPECT_EQ(n.neutralization, std::string("neut-") + expected_order[i]);
    EXPECT_EQ(n.reason, kRecoveredRunReason);
  }
}

TEST_F(ActivationTest, ActivatingTheActiveUserAgainChangesNothing) {
  prepare("U1");
  must(activate("U1"));
  {
    auto db = must(storage::open_workspace_database(state_.storage));
    // This run began after the activation, as a user would start one. Another activation that ran
    // recovery would wrongly take it for an interrupted run.
    insert_run(db, "started-since", "running", "2026-02-01T00:00:00Z");
  }
  const auto before = testing::read_bytes(db_path("U1"));
  must(activate("U1"));
  // The whole file is compared, so even a write that leaves the rows equal would count as a
  // change. With EXPECT_TRUE a mismatch does not print both files.
  EXPECT_TRUE(testing::read_bytes(db_path("U1")) == before);
  auto db = must(storage::open_workspace_database(state_.storage));
  EXPECT_EQ(column_texts(db, "SELECT status FROM step_runs"), std::vector<std::string>{"running"});
  EXPECT_TRUE(notifications_.failed().empty());
  EXPECT_EQ(state_.workspace_user_id->get(), "U1");
}

// U1 starts a run, the user switches to U2 and back to U1 while the run's loop is still in this
// process: the run was not interrupted and keeps running; a run without a loop is stopped.
TEST_F(ActivationTest, SwitchingBackLeavesRunsWhoseLoopLivesInThisProcess) {
  prepare("U1");
  prepare("U2");
  must(activate("U1"));
  {
    auto db = must(storage::open_workspace_database(state_.storage));
    insert_run(db, "looping", "running", "2026-02-01T00:00:00Z");
    insert_expression(db, "l1", "looping", 1, "running");
    insert_run(db, "orphan", "running", "2026-02-02T00:00:00Z");
    insert_expression(db, "o1", "orphan", 1, "running");
  }
  // Only the registration under the run's id matters here. The body never touches the database; it
  // just stays alive until a stop is requested.
  ASSERT_TRUE(state_.run_registry->start("looping", [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  // The detour through U2 makes the second activation of U1 a real one, with recovery.
  must(activate("U2"));
  must(activate("U1"));

  auto db = must(storage::open_workspace_database(state_.storage));
  // Both runs have the same status in the database, so the registry entry is all that tells them
  // apart. Without that check, looping would be marked as stopped while its loop was still
  // working.
  EXPECT_EQ(column_texts(db,
                         "SELECT id || ' ' || status || ' ' || current_stage FROM step_runs "
                         "ORDER BY id"),
            (std::vector<std::string>{"looping running working",
                                      std::string("orphan stopped ") + kRecoveredRunStage}));
  EXPECT_EQ(column_texts(db, "SELECT id || ':' || status FROM step_run_expressions ORDER BY id"),
            (std::vector<std::string>{"l1:running", "o1:stopped"}));
  const auto failed = notifications_.failed();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].run_id, "orphan");
  // The loop returns only after a stop request, so the registry is shut down here; the loop polls
  // about once a millisecond and ends well within the five seconds.
  state_.run_registry->shutdown(std::chrono::seconds(5));
}

TEST_F(ActivationTest, NoLiveRunNoChangeAndNoNotification) {
  {
    auto db = prepare("U1");
    insert_run(db, "done", "completed", "2026-01-04T00:00:00Z");
    insert_run(db, "paused", "waiting_biometric", "2026-01-05T00:00:00Z");
  }
  must(activate("U1"));
  auto db = must(storage::open_workspace_database(state_.storage));
  // The old updated_at and the 99 show that the rows were not written at all, which the status
  // alone could not prove. A run waiting for biometrics is not treated as interrupted.
  EXPECT_EQ(column_texts(db,
                         "SELECT status || ' ' || updated_at || ' ' || total_scheduled "
                         "FROM step_runs ORDER BY id"),
            (std::vector<std::string>{"completed 2026-01-04T00:00:00Z 99",
                                      "waiting_biometric 2026-01-05T00:00:00Z 99"}));
  EXPECT_TRUE(notifications_.failed().empty());
}

TEST_F(ActivationTest, AnActivationThatFailedPartWayIsRedoneInFull) {
  {
    auto db = prepare("U1");
    fill_live_runs(db);
    // The stale hash gives the activation something to correct, and the trigger refuses that very
    // update. The failure thus falls after the slot was set and before the recovery.
    exec(db,
         "INSERT INTO alphas (alpha_id, expression, expression_hash, last_synced_at) "
         "VALUES ('a', 'x', 'stale', 't');"
         "CREATE TRIGGER block BEFORE UPDATE OF expression_hash ON alphas "
         "BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  }
  auto failed = activate("U1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to update expression_hash for alphas.alpha_id");
  // The user id is published last, so its absence is what marks the activation as incomplete.
  EXPECT_EQ(state_.workspace_user_id->get(), std::nullopt);
  {
    // The slot already names the new database; its runs were not recovered yet.
    auto db = must(storage::open_workspace_database(state_.storage));
    // The count is 2 because only old-running and mid-running have this status; new-queued is the
    // third live run.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM step_runs WHERE status = 'running'"), 2);
    exec(db, "DROP TRIGGER block");
  }
  // The slot already names U1, yet this call must not be skipped as a repeat. Deciding by the slot
  // alone would leave the three runs live for good.
  must(activate("U1"));
  EXPECT_EQ(state_.workspace_user_id->get(), "U1");
  EXPECT_EQ(notifications_.failed().size(), 3u);
  auto db = must(storage::open_workspace_database(state_.storage));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM step_runs WHERE status = 'stopped'"), 3);
  EXPECT_EQ(column_texts(db, "SELECT value FROM app_meta"),
            std::vector<std::string>{"2026-05-normalized-v3"});
}

// The recovery stops its runs in one transaction: a failure at the third run it reaches leaves
// the first two live too, so that the next activation still finds and announces all three.
TEST_F(ActivationTest, ARecoveryThatFailsAtOneRunStopsNoneAndTheNextStopsAllAtOnce) {
  std::vector<std::string> runs_before, expressions_before;
  {
    auto db = migrated_and_left("U1");
    fill_live_runs(db);
    // mid-running is read last whether the ids come in rowid or in status order.
    exec(db,
         "CREATE TRIGGER block_stop BEFORE UPDATE OF status ON step_runs "
         "WHEN OLD.id = 'mid-running' AND NEW.status = 'stopped' "
         "BEGIN SELECT RAISE(ABORT, 'stop of mid-running refused'); END;");
    // Complete rows are kept, not just the status, so a leftover timestamp, stage or total would
    // be noticed as well.
    runs_before = testing::table_rows(db, "step_runs");
    expressions_before = testing::table_rows(db, "step_run_expressions");
  }
  auto failed = activate("U1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stop of mid-running refused");
  EXPECT_EQ(state_.workspace_user_id->get(), "other");  // U1 is not ready
  // Notifications may go out only after the commit. Otherwise runs would be reported as stopped
  // while their rows still say they are live, and the next activation would report them again.
  EXPECT_TRUE(notifications_.failed().empty());
  {
    // The slot already points at U1's file although the published user is still the other one, so
    // opening the active workspace reaches the rows to compare.
    auto db = must(storage::open_workspace_database(state_.storage));
    EXPECT_EQ(testing::table_rows(db, "step_runs"), runs_before);
    EXPECT_EQ(testing::table_rows(db, "step_run_expressions"), expressions_before);
    exec(db, "DROP TRIGGER block_stop");
  }

  must(activate("U1"));
  EXPECT_EQ(state_.workspace_user_id->get(), "U1");
  auto db = must(storage::open_workspace_database(state_.storage));
  EXPECT_EQ(column_texts(db, "SELECT id || ' ' || status FROM step_runs ORDER BY id"),
            (std::vector<std::string>{"done completed", "mid-running stopped", "new-queued stopped",
                                      "old-running stopped"}));
  const auto finished =
      column_texts(db, "SELECT DISTINCT finished_at FROM step_runs WHERE status = 'stopped'");
  // A single finishing time for all three runs shows that the second attempt stopped them together
  // and that nothing was left from the first.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(column_texts(db,
                         "SELECT DISTINCT updated_at FROM step_run_expressions "
                         "WHERE status = 'stopped'"),
            finished);
  // The completed run is left out because its own expression d1 is meant to stay pending.
  EXPECT_EQ(query_int(db,
                      "SELECT COUNT(*) FROM step_run_expressions WHERE run_id <> 'done' AND "
                      "status IN ('pending', 'dispatching', 'submitted', 'running', "
                      "'submit_retry')"),
            0);
  const std::string totals =
      "SELECT id || ' ' || total_scheduled || ' ' || total_running || ' ' || total_completed || "
      "' ' || total_invalid || ' ' || total_submit_retry || ' ' || cursor FROM step_runs "
      "WHERE status = 'stopped' ORDER BY id";
  // The totals are read, recounted with the runner's own function and read again. If recovery
  // stored correct numbers, the recount changes nothing and both readings are equal.
  const auto recovered = column_texts(db, totals);
  for (const char* id : {"mid-running", "new-queued", "old-running"}) {
    must(app_service::stage_runner::recount_step_run_totals(db, id));
  }
  EXPECT_EQ(recovered, column_texts(db, totals));
  std::vector<std::string> announced;
  for (const auto& n : notifications_.failed()) announced.push_back(n.run_id);
  EXPECT_EQ(announced, (std::vector<std::string>{"new-queued", "mid-running", "old-running"}));
}

// Another process holding the write lock past the busy time-out as the login recovers its runs
// delays the login; it does not fail it.
TEST_F(ActivationTest, AnOutsideWriteLockDuringTheRecoveryDelaysTheLoginWithoutFailingIt) {
  // With the migration already done, the first write of the next activation is the recovery's, so
  // that is where it meets the lock.
  auto holder = migrated_and_left("U1");
  insert_run(holder, "orphan", "running", "2026-02-01T00:00:00Z");
  insert_expression(holder, "o1", "orphan", 1, "running");
  // BEGIN IMMEDIATE takes the write lock straight away, without any write of its own, and keeps it
  // until the COMMIT.
  exec(holder, "BEGIN IMMEDIATE");
  // The thread is declared after the connection, so it is joined before the connection closes even
  // if the test is left early. Until then the main thread does not touch the holder.
  std::jthread release([&] {
    // The hold has to last longer than the busy time-out. With a shorter one the wait inside
    // SQLite would be enough, and the recovery's own handling of a busy database would go
    // untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    exec(holder, "COMMIT");
  });

  must(activate("U1"));
  release.join();
  EXPECT_EQ(state_.workspace_user_id->get(), "U1");
  auto db = must(storage::open_workspace_database(state_.storage));
  EXPECT_EQ(column_texts(db, "SELECT status FROM step_runs"), std::vector<std::string>{"stopped"});
  EXPECT_EQ(column_texts(db, "SELECT status FROM step_run_expressions"),
            std::vector<std::string>{"stopped"});
  // The delay must not lead to a double announcement: however many attempts the recovery needs,
  // the run is reported once.
  ASSERT_EQ(notifications_.failed().size(), 1u);
  EXPECT_EQ(notifications_.failed()[0].run_id, "orphan");
}

TEST_F(ActivationTest, AFileThatCannotBeOpenedKeepsThePreviousWorkspace) {
  prepare("A");
  must(activate("A"));
  // The file exists but its content is no database, so it fails validation and is not taken for a
  // new, empty workspace.
  testing::write_bytes(db_path("B"), std::string(8192, 'x'));
  auto failed = activate("B");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to validate encrypted database at " + db_path("B").string());
  // Validation comes before the slot is changed, so the slot still names A. A failure in the later
  // data update is different: there the slot has already moved.
  EXPECT_EQ(must(state_.storage.active_workspace->get())->brain_user_id, "A");
  EXPECT_EQ(state_.workspace_user_id->get(), "A");
  // The unreadable file is left as it was, neither replaced nor removed.
  EXPECT_EQ(testing::read_bytes(db_path("B")), std::string(8192, 'x'));
  // A is still active and fully activated: activating it again is a no-op.
  must(activate("A"));
}

TEST_F(ActivationTest, NewUserGetsANewWorkspaceFile) {
  // No file is prepared here, so the activation itself has to create the database and its schema.
  must(activate(""));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "workspace-default-encrypted.db"));
  auto db = must(storage::open_workspace_database(state_.storage));
  // sqlite_master also lists tables that SQLite makes for itself, so the 6 would include them.
  // Adding a table to the workspace schema means changing this number.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 6);
}

}  // namespace
}  // namespace signalyard::app_state
