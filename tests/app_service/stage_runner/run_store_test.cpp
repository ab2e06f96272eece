/*
 * Checks the step-run store against a SQLite workspace database in a temporary directory. Fixture
 * helpers put rows in with raw SQL, so a test can start from states such as negative counters or a
 * text in a number column; the store functions then run on the paths or on a connection lent to
 * them, and raw SQL reads the result back. Tests of the counter cache build it from a loaded run
 * and compare cache and row, since the two may differ until the cache is written. Several tests
 * run a table of cases on one row, where each case starts from what the one before it left.
 */
#include "app_service/stage_runner/run_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "storage/database.h"
#include "support/database.h"
#include "support/recording_event_sink.h"

namespace signalyard::app_service::stage_runner {
namespace {
using testing::column_texts;
using testing::exec;
using testing::must;

// GoogleTest builds a new fixture for each test, so no rows carry over from one test to the next.
// The helpers each open a connection of their own, so what they read is what other connections
// have committed.
class RunStoreTest : public ::testing::Test {
 protected:
  storage::Connection db() { return must(storage::open_workspace_database(paths_)); }
  // The extra texts are pasted straight after the fixed lists, so both must begin with a comma and
  // hold the same number of items, as in ", total_running, cursor" with ", 1, 3". The run is
  // stored as 'running', which the store's running-only writes need.
  void add_run(const std::string& id, const std::string& step, const std::string& created_at,
               const std::string& extra_columns = "", const std::string& extra_values = "") {
    auto conn = db();
    exec(conn,
         "INSERT INTO step_runs (id, step_name, strategy_id, dataset_id, region, delay, "
         "universe, instrument_type, neutralization, scope_hash, consumption_scope_hash, "
         "n_jobs, max_run, status, created_at, updated_at" +
             extra_columns + ") VALUES ('" + id + "', '" + step +
             "', 's', 'd', 'USA', 1, 'TOP3000', 'EQUITY', 'IND', "
             "'scope', 'cscope', 1, 10, 'running', '" +
             created_at + "', '" + created_at + "'" + extra_values + ")");
  }
  // The filler values are markers: simulation id 'sim-' plus the row id, failure reason 'why' and
  // time 't'. A test can tell from them which columns a store write touched and which it left
  // alone.
  void add_expression(const std::string& id, const std::string& run_id, int seq,
                      const std::string& status) {
    auto conn = db();
    exec(conn,
         "INSERT INTO step_run_expressions (id, run_id, scope_hash, expression, "
         "expression_hash, sequence_no, status, simulation_id, failure_reason, created_at, "
         "updated_at) VALUES ('" +
             id + "', '" + run_id + "', 's', 'x', 'h', " + std::to_string(seq) + ", '" + status +
             "', 'sim-" + id + "', 'why', 't', 't')");
  }
  void run_sql(const std::string& sql) {
    auto conn = db();
    exec(conn, sql);
  }
  // Gives the first row only, so a query without WHERE suits tests with a single row. In SQL a
  // NULL joined with || makes the whole text NULL, which is why the queries wrap nullable columns
  // in IS NULL or COALESCE.
  std::string one(const std::string& sql) {
    auto conn = db();
    auto rows = column_texts(conn, sql);
    return rows.empty() ? "<none>" : rows.front();
  }

  // Must stay above paths_, whose initializer reads dir_.path(); members are initialized in the
  // order they are declared.
  testing::TempDir dir_;
  storage::StoragePaths paths_ = testing::workspace_paths(dir_.path());
};

TEST_F(RunStoreTest, ListsNewestFirstAndReadsNegativeCountersAsZero) {
  add_run("a", "step1", "2026-01-01T00:00:00Z");
  add_run("b", "step2", "2026-01-03T00:00:00Z");
  run_sql(
      "UPDATE step_runs SET delay = -1, total_completed = -5, cursor = -2, "
      "current_stage = 'stage' WHERE id = 'b'");
  // Inserted last but dated between the other two, so the expected order b, c, a can come only
  // from created_at and not from insertion order, forwards or backwards.
  add_run("c", "step3", "2026-01-02T00:00:00Z");
  auto runs = must(list_all_step_runs(paths_));
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].id, "b");
  EXPECT_EQ(runs[1].id, "c");
  EXPECT_EQ(runs[2].id, "a");
  // The stored -1, -5 and -2 are each read as 0; a plain cast to an unsigned type would give a
  // huge number instead.
  EXPECT_EQ(runs[0].delay, 0u);
  EXPECT_EQ(runs[0].total_completed, 0u);
  EXPECT_EQ(runs[0].cursor, 0u);
  EXPECT_EQ(runs[0].current_stage, "stage");
  EXPECT_EQ(runs[0].finished_at, std::nullopt);
  EXPECT_EQ(runs[0].consumption_scope_hash, "cscope");
  EXPECT_EQ(must(load_step_run(paths_, "a")), runs[2]);
  // A missing run is an empty optional inside a successful result, not an error; the status read
  // below follows the same rule.
  EXPECT_EQ(must(load_step_run(paths_, "zzz")), std::nullopt);
  EXPECT_EQ(must(read_step_run_status(paths_, "a")), "running");
  EXPECT_EQ(must(read_step_run_status(paths_, "zzz")), std::nullopt);
}

TEST_F(RunStoreTest, ARowOfTheWrongTypeFailsTheWholeList) {
  add_run("a", "step1", "2026-01-01T00:00:00Z");
  add_run("b", "step1", "2026-01-02T00:00:00Z");
  // SQLite keeps 'ten' as text because it cannot be turned into a number, so the typed read of
  // this column fails.
  run_sql("UPDATE step_runs SET max_run = 'ten' WHERE id = 'a'");
  auto runs = list_all_step_runs(paths_);
  // Run b is still readable, yet the call returns the error and no partial list.
  ASSERT_FALSE(runs);
  // The index is the column's place in the row read, counted from zero, so a column selected ahead
  // of max_run would change this text.
  EXPECT_EQ(runs.error().message(), "invalid column type Text at index: 12, name: max_run");
}

TEST_F(RunStoreTest, LoadForStepChecksTheStep) {
  add_run("r1", "step2", "2026-01-01T00:00:00Z");
  EXPECT_EQ(must(load_step_run_for_step(paths_, "r1", "step2")).id, "r1");
  // The run exists but belongs to step2, so the error names the run and the step asked for. An
  // unknown id gets a different message below, where load_step_run would return an empty optional.
  auto other = load_step_run_for_step(paths_, "r1", "step1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "任务 r1 不属于 step1");
  auto missing = load_step_run_for_step(paths_, "nope", "step1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "任务不存在");
}

TEST_F(RunStoreTest, StatusUpdateSetsFinishedTimeOnlyWhenAsked) {
  add_run("r1", "step1", "2026-01-01T00:00:00Z");
  must(update_step_run_status(paths_, "r1", "stopped", "first", true, std::nullopt));
  const auto finished = one("SELECT finished_at FROM step_runs");
  // The time comes from the clock, so only its shape can be checked: a year starting with 20 and a
  // closing Z.
  EXPECT_TRUE(finished.starts_with("20") && finished.ends_with("Z"));
  // Passing false leaves the earlier finish time in place, while an empty stage is written as NULL
  // and does not keep "first".
  must(update_step_run_status(paths_, "r1", "queued", std::nullopt, false, std::nullopt));
  EXPECT_EQ(one("SELECT status || ' ' || (current_stage IS NULL) || ' ' || finished_at "
                "FROM step_runs"),
            "queued 1 " + finished);
  // A marker no clock can produce, so the rewrite shows even if both updates fall within the same
  // clock tick.
  run_sql("UPDATE step_runs SET finished_at = 'old'");
  must(update_step_run_status(paths_, "r1", "completed", "done", true, std::nullopt));
  EXPECT_NE(one("SELECT finished_at FROM step_runs"), "old");
  must(update_step_run_stage(paths_, "r1", "stage text"));
  EXPECT_EQ(one("SELECT current_stage FROM step_runs"), "stage text");
  must(update_step_run_status(paths_, "no-such-run", "stopped", "x", true,
                              std::nullopt));  // no row: no error
}

// The run loop's stage writes store the card's fields beside the text; every plain stage write
// clears them, so a later text never shows with an earlier stage's fields.
TEST_F(RunStoreTest, StageWritesCarryTheCardFieldsAndPlainWritesClearThem) {
  add_run("r1", "step1", "2026-01-01T00:00:00Z");
  // The pending row with sequence number 4 is the one begin_run_pass names in its stage text
  // further down.
  add_expression("e1", "r1", 4, "pending");
  RunCounterCache cache;
  // Joins text, kind and detail into one string, with '-' standing for NULL in the last two.
  const auto fields = [&] {
    return one(
        "SELECT current_stage || '|' || COALESCE(stage_kind, '-') || '|' || "
        "COALESCE(stage_detail, '-') FROM step_runs");
  };
  struct Case {
    const char* write;
    std::function<void()> op;
    const char* stored;
  };
  // The order matters: the second case proves that the fields are kept only because the first one
  // has just set them, and later cases show them cleared or replaced in the same way.
  const Case cases[] = {
      {"a wait at an expression",
       [&] {
         // The position goes into the text as the prefix "第 12 条", while the detail keeps the
         // wording without it. No expression 12 exists here, so the number is not looked up.
         must(update_running_run_stage(
             paths_, "r1",
             RunStage::at_expression(12, "已提交，正在等待平台回测结果", stage_kind::kWaiting)));
       },
       "第 12 条已提交，正在等待平台回测结果|waiting|已提交，正在等待平台回测结果"},
      {"the counters alone keep the fields",
       [&] {
         // Without the flag there would be nothing to write, and the case would pass without
         // proving that a counter write spares the stage fields.
         must(cache.lock())->dirty = true;
         must(write_running_run_progress(paths_, "r1", cache));
       },
       "第 12 条已提交，正在等待平台回测结果|waiting|已提交，正在等待平台回测结果"},
      {"a plain stage with the counters",
       [&] {
         must(cache.lock())->dirty = true;
         must(write_running_stage_and_progress(paths_, "r1", "正在把第 4 条表达式交给平台回测",
                                               cache));
       },
       "正在把第 4 条表达式交给平台回测|-|-"},
      {"a wait without a position, clean counters",
       [&] {
         // Nothing has marked the cache since the last write, so this shows that the stage is
         // stored even when there are no counters to store. A wait without a position sets the
         // kind but leaves the detail NULL.
         must(write_running_stage_and_progress(
             paths_, "r1", RunStage::waiting("回测已完成，正在等待平台生成 Alpha 编号"), cache));
       },
       "回测已完成，正在等待平台生成 Alpha 编号|waiting|-"},
      {"the pass's stage", [&] { ASSERT_TRUE(must(begin_run_pass(paths_, "r1")).staged); },
       "正在准备回测第 4 条表达式|-|-"},
      {"a finished expression",
       [&] {
         // A position without a kind is the reverse: the detail is filled, and the kind left by
         // any earlier wait is gone.
         must(update_running_run_stage(paths_, "r1",
                                       RunStage::at_expression(4, "回测失败，已归到失败列表")));
       },
       "第 4 条回测失败，已归到失败列表|-|回测失败，已归到失败列表"},
      {"a status change",
       [&] {
         must(update_step_run_status(paths_, "r1", "stopped", kStoppedRunStage, true,
                                     stop_reason::kStoppedByUser));
       },
       "任务已停止。想接着跑时，点击任务卡片上的“继续运行”即可。|-|-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    c.op();
    EXPECT_EQ(fields(), c.stored);
  }
  const auto run = must(load_step_run(paths_, "r1"));
  EXPECT_EQ(run->stage_kind, std::nullopt);
  EXPECT_EQ(run->stage_detail, std::nullopt);
}

TEST_F(RunStoreTest, RecountFromExpressions) {
  // Starts from 7 so that the zeros expected later must have been written by the recount and
  // cannot be column defaults.
  add_run("empty", "step1", "2026-01-01T00:00:00Z", ", total_scheduled, cursor", ", 7, 7");
  add_run("r1", "step1", "2026-01-02T00:00:00Z", ", total_qualified", ", 4");
  // The sequence numbers have gaps, and the highest one, 12, belongs to a pending row, so a cursor
  // that simply took the largest number would show up as 12.
  const std::pair<int, const char*> rows[] = {
      {1, "completed"},    {2, "invalid"},     {3, "submit_failed"},
      {4, "submit_retry"}, {5, "dispatching"}, {6, "submitted"},
      {7, "running"},      {9, "stopped"},     {12, "pending"}};
  for (const auto& [seq, status] : rows) add_expression(fmt::format("e{}", seq), "r1", seq, status);

  must(recount_step_run_totals(paths_, "r1"));
  must(recount_step_run_totals(paths_, "empty"));
  // scheduled running completed invalid submit_retry cursor qualified
  const std::string columns =
      "SELECT total_scheduled || ' ' || total_running || ' ' || total_completed || ' ' || "
      "total_invalid || ' ' || total_submit_retry || ' ' || cursor || ' ' || total_qualified "
      "FROM step_runs WHERE id = ";
  // All nine rows are scheduled. The 4 running fits submit_retry, dispatching, submitted and
  // running; the 2 invalid fits invalid and submit_failed. The cursor is 9, the number of the
  // stopped row. total_qualified keeps its seeded 4, as no expression status tells whether a
  // result qualified.
  EXPECT_EQ(one(columns + "'r1'"), "9 4 1 2 1 9 4");
  // MAX or SUM over no rows is NULL in SQL, and a single NULL would blank the whole joined text,
  // so this also checks that a run without expressions gets real zeros.
  EXPECT_EQ(one(columns + "'empty'"), "0 0 0 0 0 0 0");
}

TEST_F(RunStoreTest, NextExpressionsArePendingAndRetriesOfTheRunInSequenceOrder) {
  add_run("r1", "step1", "2026-01-01T00:00:00Z");
  add_run("r2", "step1", "2026-01-02T00:00:00Z");
  // Inserted out of order, retries and pending rows interleaved, other statuses between.
  const std::pair<int, const char*> rows[] = {
      {9, "pending"}, {2, "submit_retry"}, {4, "pending"}, {1, "completed"},
      {3, "running"}, {7, "pending"},      {5, "invalid"}, {6, "submit_retry"},
      {8, "stopped"}, {10, "submit_retry"}};
  for (const auto& [seq, status] : rows) add_expression(fmt::format("e{}", seq), "r1", seq, status);
  // Sequence number 0 would put this row ahead of all the others if the query forgot to filter by
  // run.
  add_expression("other", "r2", 0, "pending");

  // Retries and pending rows share one order, so e4 comes between the retries e2 and e6. The order
  // is numeric: e10 comes last, though as text it would sort before e2. A limit of 50 simply
  // returns the six rows there are.
  const struct {
    std::uint64_t limit;
    std::vector<std::string> ids;
  } cases[] = {{1, {"e2"}},
               {3, {"e2", "e4", "e6"}},
               {5, {"e2", "e4", "e6", "e7", "e9"}},
               {50, {"e2", "e4", "e6", "e7", "e9", "e10"}}};
  // A pass takes as many as the run has jobs.
  for (const auto& c : cases) {
    run_sql("UPDATE step_runs SET n_jobs = " + std::to_string(c.limit) + " WHERE id = 'r1'");
    std::vector<std::string> ids;
    // Starting a pass does not claim its rows: each round begins again at e2, although the round
    // before has already returned it.
    for (const auto& row : must(begin_run_pass(paths_, "r1")).rows) ids.push_back(row.id);
    EXPECT_EQ(ids, c.ids) << "limit " << c.limit;
  }
  // No run r3 exists; the pass comes back empty and without an error.
  EXPECT_TRUE(must(begin_run_pass(paths_, "r3")).rows.empty());
}

TEST_F(RunStoreTest, StopOpenExpressionsKeepsTheirOtherColumns) {
  add_run("r1", "step1", "2026-01-01T00:00:00Z");
  add_run("r2", "step1", "2026-01-02T00:00:00Z");
  // The first five statuses are open and the last three are ended. The old status is part of each
  // id, so it can still be read after the change.
  for (const char* status : {"pending", "dispatching", "submitted", "running", "submit_retry",
                             "completed", "invalid", "submit_failed"}) {
    add_expression(std::string("e-") + status, "r1", 1, status);
  }
  add_expression("other", "r2", 1, "pending");
  must(stop_open_run_expressions(paths_, "r1"));
  auto conn = db();
  // What is left unstopped must be the three ended rows of r1 and the pending row of r2, which a
  // stop of r1 may not touch.
  EXPECT_EQ(column_texts(conn,
                         "SELECT id || ':' || status FROM step_run_expressions "
                         "WHERE status <> 'stopped' ORDER BY id"),
            (std::vector<std::string>{"e-completed:completed", "e-invalid:invalid",
                                      "e-submit_failed:submit_failed", "other:pending"}));
  // The five open rows keep their failure reason and simulation id; only their status and update
  // time have moved on from the inserted values.
  EXPECT_EQ(testing::query_int(conn,
                               "SELECT COUNT(*) FROM step_run_expressions WHERE "
                               "status = 'stopped' AND failure_reason = 'why' AND "
                               "simulation_id LIKE 'sim-%' AND updated_at <> 't'"),
            5);
}

TEST_F(RunStoreTest, ExpressionStatusUpdateWritesTheRowThenTheCounters) {
  // Seeds one running expression and cursor 3, so that finishing expression 4 has a count to take
  // away and a cursor to move.
  add_run("r1", "step1", "2026-01-01T00:00:00Z", ", total_running, cursor", ", 1, 3");
  add_expression("e1", "r1", 4, "running");
  RunCounterCache cache(must(load_step_run(paths_, "r1")).value());

  ExpressionStatusUpdate update;
  update.row_id = "e1";
  update.expression = "rank(x)";
  update.sequence_no = 4;
  // The old status decides which counter goes down and the new one which goes up: running to
  // completed takes total_running from 1 to 0 and total_completed from 0 to 1.
  update.old_status = "running";
  update.new_status = "completed";
  update.alpha_id = "alpha-1";
  must(update_run_expression_status(paths_, cache, update));
  // No simulation id keeps the stored one; no failure reason clears it.
  EXPECT_EQ(one("SELECT status || ' ' || simulation_id || ' ' || alpha_id || ' ' || "
                "(failure_reason IS NULL) FROM step_run_expressions"),
            "completed sim-e1 alpha-1 1");
  {
    // The block releases the lock before the next store call, which needs the cache itself.
    auto lock = must(cache.lock());
    EXPECT_EQ(lock->total_running, 0u);
    EXPECT_EQ(lock->total_completed, 1u);
    EXPECT_EQ(lock->cursor, 4u);
    EXPECT_EQ(lock->current_expression, "rank(x)");
    EXPECT_EQ(lock->current_expression_status, "completed");
    EXPECT_TRUE(lock->dirty);
  }

  // A failed write leaves the counters as they were.
  auto other_paths = storage::make_storage_paths(dir_.path(), testing::kTestDbKey);
  // Had it been counted, moving from completed to invalid would take total_completed from 1 to 0;
  // it stays 1 because the row write fails first.
  update.old_status = "completed";
  update.new_status = "invalid";
  ASSERT_FALSE(update_run_expression_status(other_paths, cache, update));
  EXPECT_EQ(must(cache.lock())->total_completed, 1u);

  // Without persisting, only the cache changes.
  update.old_status = "pending";
  update.new_status = "dispatching";
  update.persist = false;
  // The same paths that failed just above now succeed, which shows that no database is opened when
  // persist is off. Pending to dispatching raises total_running from 0 to 1, so dispatching counts
  // as running.
  must(update_run_expression_status(other_paths, cache, update));
  EXPECT_EQ(must(cache.lock())->total_running, 1u);
  EXPECT_EQ(one("SELECT status FROM step_run_expressions"), "completed");
}

TEST_F(RunStoreTest, ProgressIsWrittenOnlyWhenDirtyAndRetriedAfterAFailure) {
  add_run("r1", "step1", "2026-01-01T00:00:00Z");
  RunCounterCache cache(must(load_step_run(paths_, "r1")).value());
  // A clean cache opens nothing: even paths without a workspace succeed.
  auto no_workspace = storage::make_storage_paths(dir_.path(), testing::kTestDbKey);
  must(write_run_progress(no_workspace, "r1", cache));

  {
    auto lock = must(cache.lock());
    lock->total_qualified = 2;
    lock->total_unqualified = 3;
    lock->current_expression = "x";
    // The flag is a plain field beside the counters. Code that changes them directly has to set
    // it, or the next write would skip them as unchanged.
    lock->dirty = true;
  }
  auto failed = write_run_progress(no_workspace, "r1", cache);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "当前 Brain 账号工作区未初始化，请先完成 Brain 登录");
  // The flag survives the failure, so the same call with working paths below writes these values
  // without anyone setting them again.
  EXPECT_TRUE(must(cache.lock())->dirty);

  must(write_run_progress(paths_, "r1", cache));
  EXPECT_FALSE(must(cache.lock())->dirty);
  EXPECT_EQ(
      one("SELECT total_qualified || ' ' || total_unqualified || ' ' || current_expression || "
          "' ' || (current_expression_status IS NULL) FROM step_runs"),
      "2 3 x 1");

  // Counters above the signed 64-bit range are refused, and the cache stays dirty.
  must(cache.lock())->total_completed = 18446744073709551615u;
  must(cache.lock())->dirty = true;
  // SQLite integers end at 2^63 - 1. Stored as a signed number, 2^64 - 1 would become -1, which
  // the store would later read as 0, so an error is better than a silent loss.
  ASSERT_FALSE(write_run_progress(paths_, "r1", cache));
  EXPECT_TRUE(must(cache.lock())->dirty);
}

// The run loop lends its one connection to every store operation. Whatever an operation
// ends with (written, compare-and-set missed, failed inside its transaction), the connection
// must come back idle: a transaction left open would hold the write lock against every other
// writer and fail the loop's next BEGIN IMMEDIATE.
TEST_F(RunStoreTest, ALentConnectionComesBackIdleWhateverTheOperationEndsWith) {
  add_run("r1", "step1", "2026-01-01T00:00:00Z");
  add_expression("e1", "r1", 1, "pending");
  RunCounterCache cache(must(load_step_run(paths_, "r1")).value());
  // All cases share this one connection, so a transaction left open by one of them would also
  // spoil those after it.
  auto lent = db();
  // The expected status serves twice: as old_status it moves the counters, and as
  // expected_stored_status it is what the stored row must hold for the write to happen.
  auto update = [](const char* expected, const char* status) {
    ExpressionStatusUpdate u;
    u.row_id = "e1";
    u.expression = "x";
    u.sequence_no = 1;
    u.old_status = expected;
    u.new_status = status;
    u.expected_stored_status = expected;
    return u;
  };
  struct Case {
    const char* name;
    std::function<bool()> op;  // whether it succeeded
  };
  // The first case turns e1 from pending to running. That is why the next two, still expecting
  // pending, miss, and why the failing case expects running.
  const Case cases[] = {
      {"written",
       [&] {
         auto r = update_expression_and_progress_if(lent, cache, update("pending", "running"), "r1",
                                                    "stage");
         return r && *r;
       }},
      {"compare-and-set missed",
       [&] {
         auto r = update_expression_and_progress_if(lent, cache, update("pending", "invalid"), "r1",
                                                    std::nullopt);
         // A miss is a successful result holding false; an error would make r itself false.
         return r && !*r;
       }},
      {"compare-and-set missed after a first step, which stands alone",
       [&] {
         auto r = update_expression_and_progress_if(
             lent, cache, update("pending", "invalid"), "r1", std::nullopt,
             [](storage::Connection& c) { return update_running_run_stage(c, "r1", "first"); });
         // The stage is read through another connection, which sees only committed data, so the
         // first step was committed even though the update after it missed.
         return r && !*r && one("SELECT current_stage FROM step_runs") == "first";
       }},
      {"failed after the row write",
       [&] {
         must(cache.lock())->total_qualified = 18446744073709551615u;  // refused when bound
         // Copies the counters and drops the lock at the end of the statement, so the store call
         // can take it.
         const RunCounters before = *must(cache.lock());
         auto r = update_expression_and_progress_if(lent, cache, update("running", "completed"),
                                                    "r1", std::nullopt);
         // The counters went back with the rows: still one running, none completed.
         auto after = must(cache.lock());
         EXPECT_EQ(after->total_running, before.total_running);
         EXPECT_EQ(after->total_completed, before.total_completed);
         EXPECT_EQ(after->current_expression_status, before.current_expression_status);
         // Brings the counter back into range, so that the cache holds nothing SQLite would
         // refuse.
         after->total_qualified = 0;
         return !r;
       }},
      {"recount", [&] { return recount_step_run_totals(lent, "r1").has_value(); }},
      {"transition",
       [&] {
         // Comes last because it moves the run out of 'running', the status that the stage write
         // in an earlier case depends on.
         auto r = transition_step_run_status(lent, "r1", {run_status::kRunning},
                                             run_status::kStopped, "done", true, std::nullopt);
         return r && *r;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.op());
    // SQLite returns 0 here while a transaction is open and nonzero once the connection is idle.
    EXPECT_NE(sqlite3_get_autocommit(lent.handle()), 0);
    auto other = db();
    // A second connection takes the write lock and lets it go, which it could not do while the
    // lent one still held it.
    must(other.execute("BEGIN IMMEDIATE; COMMIT;"));
  }
  // The failed write was rolled back whole: the row kept its status.
  EXPECT_EQ(one("SELECT status FROM step_run_expressions"), "running");
  // The recount finds e1 still running and stores 1; the transition then changes the run's status
  // without touching that count.
  EXPECT_EQ(one("SELECT status || ' ' || total_running FROM step_runs"), "stopped 1");
}

// A stage text is committed without a sync of its own; the connection must come back synced
// (FULL) whatever the write ended with, since it is lent again for writes that must survive a
// power loss.
TEST_F(RunStoreTest, AnUnsyncedWriteGivesTheConnectionBackSynced) {
  add_run("r1", "step1", "2026-01-01T00:00:00Z");
  auto lent = db();
  // Has to ask the lent connection itself, because SQLite keeps this setting per connection and
  // not in the database file.
  auto synchronous = [&] {
    return column_texts(lent, "SELECT CAST(synchronous AS TEXT) FROM pragma_synchronous").front();
  };
  const std::string full = synchronous();
  ASSERT_EQ(full, "2");
  for (const char* stage : {"written", "refused"}) {
    SCOPED_TRACE(stage);
    // The trigger aborts only an update that sets the stage to 'refused', so the second round
    // fails inside the callback, after the setting has been lowered.
    if (std::string(stage) == "refused") {
      run_sql(
          "CREATE TRIGGER refuse BEFORE UPDATE OF current_stage ON step_runs "
          "WHEN NEW.current_stage = 'refused' BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    }
    std::string during;
    auto r = write_unsynced(lent, [&](storage::Connection& c) {
      during = column_texts(c, "SELECT CAST(synchronous AS TEXT) FROM pragma_synchronous").front();
      return update_running_run_stage(c, "r1", stage);
    });
    // 1 is SQLite's NORMAL, against 2 for FULL. It is read inside the callback because the setting
    // is already back by the time the call returns.
    EXPECT_EQ(during, "1");
    EXPECT_EQ(r.has_value(), std::string(stage) == "written");
    // Stops the test here if the connection was closed, since the next check runs a query on it.
    ASSERT_TRUE(lent.is_open());
    EXPECT_EQ(synchronous(), full);
  }
  EXPECT_EQ(one("SELECT current_stage FROM step_runs"), "written");
}

TEST(TaskConcurrencyEventTest, EmitsNullPayload) {
  testing::RecordingEventSink events;
  emit_task_concurrency_updated(events);
  // Has to stop the test on failure, because the lines below index the first event.
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].name, "task-concurrency-updated");
  EXPECT_TRUE(events.events()[0].payload.is_null());
}

}  // namespace
}  // namespace signalyard::app_service::stage_runner
