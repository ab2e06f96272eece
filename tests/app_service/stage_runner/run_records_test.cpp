/*
 * Checks the run record helpers on values built in memory, with no database or platform. Most
 * tests walk a table of inputs and expected results, so a new rule usually means a new row. The
 * status names tie the parts together: they decide whether a run is active and which counters an
 * expression's change moves. The other tests cover the counter cache's lock and the texts and JSON
 * produced from a run.
 */
#include "app_service/stage_runner/run_records.h"

#include <gtest/gtest.h>

#include "common/json/writer.h"

namespace signalyard::app_service::stage_runner {
namespace {

// Matching is exact and case-sensitive: Running and the empty string are not active.
TEST(RunStatusTest, StatusClasses) {
  for (auto s : {"queued", "running", "stopping"}) EXPECT_TRUE(is_active_run_status(s)) << s;
  for (auto s : {"stopped", "completed", "waiting_biometric", "Running", ""}) {
    EXPECT_FALSE(is_active_run_status(s)) << s;
  }
}

// A change takes the expression out of its old status's counters and adds it to those of the new
// one. submit_retry counts as running and as retry at once, so going from it to completed lowers
// both: running 2 to 1, retry 1 to 0. The cursor only moves forward in these cases: sequence 7
// lifts it from 5 to 7, sequence 2 leaves it at 5.
TEST(RunCounterTransitionTest, MovesCountersBetweenClasses) {
  struct Case {
    const char* old_status;
    const char* new_status;
    std::uint64_t sequence_no;
    // running, submit_retry, completed, invalid, cursor, dirty after the change
    std::uint64_t running, retry, completed, invalid, cursor;
    // Set whenever the status differs, even if no number moves, as in pending to stopped. With
    // equal statuses even sequence 9 leaves the cursor at 5.
    bool dirty;
  };
  // Start: running 2, submit_retry 1, completed 1, invalid 0, cursor 5.
  const Case cases[] = {
      {"running", "running", 9, 2, 1, 1, 0, 5, false},  // same status: nothing at all
      {"pending", "dispatching", 6, 3, 1, 1, 0, 6, true},
      {"submit_retry", "running", 2, 2, 0, 1, 0, 5, true},  // in flight both times
      {"submit_retry", "completed", 2, 1, 0, 2, 0, 5, true},
      {"running", "submit_failed", 7, 1, 1, 1, 1, 7, true},
      {"completed", "pending", 1, 2, 1, 0, 0, 5, true},
      {"invalid", "pending", 1, 2, 1, 1, 0, 5, true},  // 0 stays 0
      {"pending", "stopped", 3, 2, 1, 1, 0, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.old_status) + " -> " + c.new_status);
    RunCounters counters;
    counters.total_running = 2;
    counters.total_submit_retry = 1;
    counters.total_completed = 1;
    counters.cursor = 5;
    // A non-zero start value makes it visible if a transition touches total_scheduled, which must
    // stay 10.
    counters.total_scheduled = 10;
    apply_expression_transition(counters, c.sequence_no, c.old_status, c.new_status);
    EXPECT_EQ(counters.total_running, c.running);
    EXPECT_EQ(counters.total_submit_retry, c.retry);
    EXPECT_EQ(counters.total_completed, c.completed);
    EXPECT_EQ(counters.total_invalid, c.invalid);
    EXPECT_EQ(counters.cursor, c.cursor);
    EXPECT_EQ(counters.dirty, c.dirty);
    EXPECT_EQ(counters.total_scheduled, 10u);
  }
}

TEST(RunCounterCacheTest, LockLeftByAnExceptionIsPoisoned) {
  RunCounterCache cache;
  try {
    auto lock = cache.lock();
    ASSERT_TRUE(lock);
    // The throw destroys the lock during unwinding, which is what marks the cache as poisoned. The
    // next lock() must report an error at once instead of handing out counters that may be half
    // updated.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto lock = cache.lock();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "run counter cache poisoned");
}

// The difference is taken first and then cut to whole seconds: from 0.9 to 60.1 is 59.2, hence 59,
// while cutting each time first would give 60. Hours never roll over into days, so one day and
// 02:03:04 reads as 26 hours. An end before the start gives 0, and a missing or invalid time, or
// one without an offset, gives no text.
TEST(FormatElapsedTextTest, Forms) {
  struct Case {
    std::optional<std::string> start, end;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", "2026-01-01T00:00:59Z", "59 秒"},
      {"2026-01-01T00:00:00Z", "2026-01-01T00:01:00Z", "1 分 0 秒"},
      {"2026-01-01T00:00:00Z", "2026-01-01T01:00:00Z", "1 小时 0 分 0 秒"},
      {"2026-01-01T00:00:00Z", "2026-01-02T02:03:04Z", "26 小时 3 分 4 秒"},
      {"2026-01-01T00:01:00Z", "2026-01-01T00:00:00Z", "0 秒"},
      {"2026-01-01T00:00:00.9Z", "2026-01-01T00:01:00.1Z", "59 秒"},  // whole seconds only
      {"2026-01-01T08:00:00+08:00", "2026-01-01T00:00:30Z", "30 秒"},
      {"2026-01-01T00:00:00Z", std::nullopt, std::nullopt},
      {std::nullopt, "2026-01-01T00:00:00Z", std::nullopt},
      {"2026-01-01 garbage", "2026-01-01T00:00:00Z", std::nullopt},
      {"2026-02-30T00:00:00Z", "2026-03-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00", "2026-01-01T00:00:01Z", std::nullopt},  // no offset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.value_or("-") + " .. " + c.end.value_or("-"));
    EXPECT_EQ(format_elapsed_text(c.start, c.end), c.text);
  }
}

TEST(StepRunJsonTest, WritesEveryKeyInOrderWithNulls) {
  StepRun run;
  run.id = "step1-run-1";
  run.scope_hash = "scope";
  // This value and n_jobs have no key in the expected JSON, so the exact comparison also proves
  // that they are not written out.
  run.consumption_scope_hash = "hidden";
  run.n_jobs = 1;
  run.step_name = "step1";
  run.delay = 1;
  run.max_run = 10;
  run.status = "queued";
  run.total_generated = 20;
  // The largest 64-bit unsigned value must come out digit for digit; passing it through a double
  // would round it to 18446744073709551616.
  run.cursor = 18446744073709551615u;
  run.created_at = "c";
  run.updated_at = "u";
  // Comparing the whole string fixes key order as well as values. Unset optional fields appear as
  // null, while plain strings that were never filled appear as empty strings.
  EXPECT_EQ(
      common::json::dump(write_step_run_json(run)),
      R"({"runId":"step1-run-1","scopeKey":"scope","stepName":"step1","strategyId":"","datasetId":"",)"
      R"("region":"","delay":1,"universe":"","instrumentType":"","neutralization":"","maxRun":10,)"
      R"("status":"queued","currentStage":null,"totalGenerated":20,"totalScheduled":0,)"
      R"("totalRunning":0,"totalCompleted":0,"totalInvalid":0,"totalSubmitRetry":0,)"
      R"("totalQualified":0,"totalUnqualified":0,"cursor":18446744073709551615,"createdAt":"c",)"
      R"("updatedAt":"u","finishedAt":null,"currentExpression":null,)"
      R"("currentExpressionStatus":null,"currentExpressionUpdatedAt":null,"stageKind":null,)"
      R"("stageDetail":null})");
}

// The stage's fields are cut where the text is made: the text stays exactly as written, the
// detail is what follows the position, and a wait carries its kind.
TEST(RunStageTest, KeepsTheTextAndCarriesDetailAndKind) {
  struct Case {
    RunStage stage;
    const char* text;
    std::optional<std::string> detail;
    std::optional<std::string_view> kind;
  };
  // at_expression puts the position in front of the detail and keeps the detail separately; the
  // kind is optional there. waiting sets the kind but no detail. The plain constructor doesn't
  // parse its text, so the last case has no detail even though it mentions expression 7.
  const Case cases[] = {
      {RunStage::at_expression(12, "已提交，正在等待平台回测结果", stage_kind::kWaiting),
       "第 12 条已提交，正在等待平台回测结果", "已提交，正在等待平台回测结果",
       stage_kind::kWaiting},
      {RunStage::at_expression(3, "回测失败，已归到失败列表"), "第 3 条回测失败，已归到失败列表",
       "回测失败，已归到失败列表", std::nullopt},
      {RunStage::waiting("回测已完成，正在等待平台生成 Alpha 编号"),
       "回测已完成，正在等待平台生成 Alpha 编号", std::nullopt, stage_kind::kWaiting},
      {RunStage("正在把第 7 条表达式交给平台回测"), "正在把第 7 条表达式交给平台回测", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.stage.text, c.text);
    EXPECT_EQ(c.stage.detail, c.detail);
    EXPECT_EQ(c.stage.kind, c.kind);
  }
}

}  // namespace
}  // namespace signalyard::app_service::stage_runner
