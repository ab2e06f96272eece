/*
 * Keeps the totals of a live run in step with its expressions' statuses, and turns run rows into
 * text for SQL and for the page. A live run's counters start as a copy of its row, are reached
 * through RunCounterCache's lock and move by apply_expression_transition. The status checks read
 * the sets in the header, so a word added to a set changes the counting here and the SQL lists
 * generated from that set.
 */
#include "app_service/stage_runner/run_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/time.h"

namespace signalyard::app_service::stage_runner {
namespace {

// The totals are unsigned: taking one from 0 would wrap to a huge number, so 0 stays 0.
void decrement(std::uint64_t& value) {
  if (value > 0) --value;
}

}  // namespace

// The separator goes in before each word but the first; an empty set gives an empty string.
std::string sql_word_list(StatusSet set) {
  std::string out;
  for (auto word : set) {
    if (!out.empty()) out += ", ";
    out += '\'';
    out += word;
    out += '\'';
  }
  return out;
}

bool contains_status(StatusSet set, std::string_view status) {
  return std::find(set.begin(), set.end(), status) != set.end();
}

bool is_active_run_status(std::string_view status) {
  return contains_status(kActiveRunStatuses, status);
}

bool is_in_flight_expression_status(std::string_view status) {
  return contains_status(kInFlightExpressionStatuses, status);
}

bool is_invalid_expression_status(std::string_view status) {
  return contains_status(kInvalidExpressionStatuses, status);
}

// `dirty` keeps its default of false, since counters just copied from the row hold nothing the row
// lacks.
RunCounters RunCounters::from_run(const StepRun& run) {
  RunCounters c;
  c.current_expression = run.current_expression;
  c.current_expression_status = run.current_expression_status;
  c.current_expression_updated_at = run.current_expression_updated_at;
  c.total_scheduled = run.total_scheduled;
  c.total_running = run.total_running;
  c.total_completed = run.total_completed;
  c.total_invalid = run.total_invalid;
  c.total_submit_retry = run.total_submit_retry;
  c.total_qualified = run.total_qualified;
  c.total_unqualified = run.total_unqualified;
  c.cursor = run.cursor;
  return c;
}

// Leaving the old status and entering the new one are counted separately, so a move within one
// group cancels out. With total_running 2 and total_submit_retry 0, a change from submitted to
// submit_retry takes running to 1 and back to 2, since submit_retry is also in flight, and the
// retry count to 1. The scheduled and qualified totals do not move here.
void apply_expression_transition(RunCounters& c, std::uint64_t sequence_no,
                                 std::string_view old_status, std::string_view new_status) {
  if (old_status == new_status) return;
  if (is_in_flight_expression_status(old_status)) decrement(c.total_running);
  if (is_in_flight_expression_status(new_status)) ++c.total_running;
  if (old_status == expression_status::kSubmitRetry) decrement(c.total_submit_retry);
  if (new_status == expression_status::kSubmitRetry) ++c.total_submit_retry;
  if (old_status == expression_status::kCompleted) decrement(c.total_completed);
  if (new_status == expression_status::kCompleted) ++c.total_completed;
  if (is_invalid_expression_status(old_status)) decrement(c.total_invalid);
  if (is_invalid_expression_status(new_status)) ++c.total_invalid;
  // Changes may arrive out of order: sequence 7 after 9 leaves the cursor at 9.
  c.cursor = std::max(c.cursor, sequence_no);
  c.dirty = true;
}

// The returned Lock holds the mutex guard beside the pointer, so the counters stay locked as long
// as the caller keeps it.
common::Result<RunCounterCache::Lock> RunCounterCache::lock() {
  auto lock = mutex_.lock();
  if (!lock) return common::fail("run counter cache poisoned");
  return Lock(&counters_, std::move(*lock));
}

RunStage RunStage::at_expression(std::uint64_t position, std::string detail,
                                 std::optional<std::string_view> kind) {
  // The text must be built before the next line moves `detail` away.
  RunStage stage(fmt::format("第 {} 条{}", position, detail));
  stage.detail = std::move(detail);
  stage.kind = kind;
  return stage;
}

RunStage RunStage::waiting(std::string stage_text) {
  RunStage stage(std::move(stage_text));
  stage.kind = stage_kind::kWaiting;
  return stage;
}

// The page does not get consumption_scope_hash, n_jobs or stop_reason; scopeKey carries
// scope_hash.
nlohmann::ordered_json write_step_run_json(const StepRun& run) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  constexpr auto kMaxI32 = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["runId"] = run.id;
  j["scopeKey"] = run.scope_hash;
  j["stepName"] = run.step_name;
  j["strategyId"] = run.strategy_id;
  j["datasetId"] = run.dataset_id;
  j["region"] = run.region;
  // Clamped before narrowing: a stored 3000000000 is written as 2147483647, not as a negative
  // number.
  j["delay"] = static_cast<std::int32_t>(std::min(run.delay, kMaxI32));
  j["universe"] = run.universe;
  j["instrumentType"] = run.instrument_type;
  j["neutralization"] = run.neutralization;
  j["maxRun"] = run.max_run;
  j["status"] = run.status;
  j["currentStage"] = text_or_null(run.current_stage);
  j["totalGenerated"] = run.total_generated;
  j["totalScheduled"] = run.total_scheduled;
  j["totalRunning"] = run.total_running;
  j["totalCompleted"] = run.total_completed;
  j["totalInvalid"] = run.total_invalid;
  j["totalSubmitRetry"] = run.total_submit_retry;
  j["totalQualified"] = run.total_qualified;
  j["totalUnqualified"] = run.total_unqualified;
  j["cursor"] = run.cursor;
  j["createdAt"] = run.created_at;
  j["updatedAt"] = run.updated_at;
  j["finishedAt"] = text_or_null(run.finished_at);
  j["currentExpression"] = text_or_null(run.current_expression);
  j["currentExpressionStatus"] = text_or_null(run.current_expression_status);
  j["currentExpressionUpdatedAt"] = text_or_null(run.current_expression_updated_at);
  j["stageKind"] = text_or_null(run.stage_kind);
  j["stageDetail"] = text_or_null(run.stage_detail);
  return j;
}

std::optional<std::string> format_elapsed_text(const std::optional<std::string>& start,
                                               const std::optional<std::string>& end) {
  if (!start || !end) return std::nullopt;
  const auto from = common::parse_rfc3339(*start);
  const auto to = common::parse_rfc3339(*end);
  if (!from || !to) return std::nullopt;
  // Whole seconds of the difference (toward zero), 0 when negative.
  const std::int64_t whole = to->seconds - from->seconds;
  // A smaller end fraction takes one second off: from 10.9 s to 12.1 s `whole` is 2 and the result
  // 1.
  const std::int64_t secs = whole > 0 ? whole - (to->nanos < from->nanos ? 1 : 0) : 0;
  // 3725 seconds give 1 hour, 2 minutes and 5 seconds.
  if (secs >= 3600) {
    return fmt::format("{} 小时 {} 分 {} 秒", secs / 3600, (secs % 3600) / 60, secs % 60);
  }
  if (secs <= 59) return fmt::format("{} 秒", secs);
  return fmt::format("{} 分 {} 秒", secs / 60, secs % 60);
}

}  // namespace signalyard::app_service::stage_runner
