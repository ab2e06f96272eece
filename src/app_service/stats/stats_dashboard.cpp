#include "app_service/stats/stats_dashboard.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <utility>

#include "app_service/library/local_alpha_query.h"
#include "app_service/library/qualification.h"
#include "storage/workspace_schema.h"

namespace signalyard::app_service::stats {
namespace {

// The stored result of the check-list test (kept by the workspace's triggers; NULL only for
// a list that is not valid JSON, which check_stored_checks reports).
constexpr const char* kFailedChecks = "has_failed_checks = 1";

// The statements read the stored check-list test; a stored list that is not valid JSON fails
// them as reading the list itself would.
common::Status check_stored_checks(storage::Connection& db) {
  // The planner would rather scan a whole covering index than this nearly empty one.
  auto stmt = db.prepare(
      "SELECT 1 FROM alphas INDEXED BY idx_alphas_unread_checks WHERE has_failed_checks IS NULL "
      "LIMIT 1");
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return tl::unexpected(std::move(row.error()));
  if (*row) return common::fail("malformed JSON");
  return {};
}

std::uint64_t clamp(std::int64_t value) {
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

std::string dashboard_group_sql() {
  const std::string group = storage::alpha_stats_group_sql(qualified_condition_sql());
  return "SELECT " + group + ", COUNT(1) FROM alphas GROUP BY " + group;
}

// Reads a range of the creation-date index; the bound is never empty, so NULL and '' (never at
// or after it) need no COALESCE.
constexpr const char* kRecentCountSql = "SELECT COUNT(1) FROM alphas WHERE date_created >= ?1";

// The blockers in their order, each with the test that counts an alpha in.
struct Blocker {
  const char* label;
  storage::AlphaStatsFlag flag;
};
constexpr Blocker kBlockers[] = {{"Sharpe 不足", storage::kStatsLowSharpe},
                                 {"Fitness 不足", storage::kStatsLowFitness},
                                 {"Turnover 不合适", storage::kStatsTurnoverOutside},
                                 {"Checks 失败", storage::kStatsChecksFailed},
                                 {"Self Corr 过高", storage::kStatsSelfCorrelationAtOrAbove}};

// Label counts by count, larger first; equal counts by label.
std::vector<LabelCount> by_count(const std::map<std::string, std::uint64_t>& counts) {
  std::vector<LabelCount> out;
  for (const auto& [label, value] : counts) out.push_back({label, value});
  std::stable_sort(out.begin(), out.end(),
                   [](const LabelCount& a, const LabelCount& b) { return a.value > b.value; });
  return out;
}

// Reads the grouped rows into the overview, the blockers and both distributions.
common::Status load_dashboard_groups(storage::Connection& db, StatsDashboard& dashboard) {
  auto stmt = db.prepare(dashboard_group_statement());
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  auto& o = dashboard.overview;
  std::array<std::uint64_t, std::size(kBlockers)> blocked{};
  std::map<std::string, std::uint64_t> colors;
  std::map<std::string, std::uint64_t> grades;
  for (;;) {
    auto row = stmt->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    if (!*row) break;
    storage::RowReader r(*stmt);
    std::string color = r.text(0);
    std::string grade = r.text(1);
    const std::int64_t flags = r.int64(2);
    const std::uint64_t n = clamp(r.int64(3));
    if (!r.ok()) return tl::unexpected(r.error());
    const auto has = [flags](storage::AlphaStatsFlag flag) { return (flags & flag) != 0; };
    o.total_alphas += n;
    colors[std::move(color)] += n;
    grades[std::move(grade)] += n;
    if (has(storage::kStatsSubmitted)) {
      o.submitted_count += n;
    } else if (has(storage::kStatsQualified)) {
      o.qualified_count += n;
      if (has(storage::kStatsSelfCorrelationChecked)) o.checked_self_correlation_count += n;
      if (has(storage::kStatsSelfCorrelationBelow) || has(storage::kStatsOverride)) {
        o.submittable_count += n;
      }
    }
    for (std::size_t i = 0; i < std::size(kBlockers); ++i) {
      if (has(kBlockers[i].flag)) blocked[i] += n;
    }
  }
  o.pending_self_correlation_pool_count = o.qualified_count;
  for (std::size_t i = 0; i < std::size(kBlockers); ++i) {
    dashboard.blockers.push_back({kBlockers[i].label, blocked[i]});
  }
  dashboard.color_distribution = by_count(colors);
  dashboard.grade_distribution = by_count(grades);
  return {};
}

// The stage of a tag from its suffix (lower-cased), as a CASE expression.
std::string stage_label_sql() {
  const std::string tg = "LOWER(COALESCE(tag, ''))";
  std::string sql = "CASE";
  for (char n : {'1', '2', '3'}) {
    sql += " WHEN " + tg + " LIKE '%\\_" + n + "step' ESCAPE '\\' OR " + tg + " LIKE '%\\_step" +
           n + "' ESCAPE '\\' THEN 'STEP" + n + "'";
  }
  return sql + " ELSE 'OTHER' END";
}

std::string parameter_sql() {
  const std::string stage = stage_label_sql();
  const std::string dataset =
      "CASE WHEN instr(COALESCE(tag, ''), '_') > 0 THEN substr(COALESCE(tag, ''), 1, "
      "instr(COALESCE(tag, ''), '_') - 1) ELSE 'UNSET' END";
  const std::array<std::string, 6> groups = {stage,
                                             dataset,
                                             "UPPER(COALESCE(region, 'UNSET'))",
                                             "COALESCE(delay, 0)",
                                             "UPPER(COALESCE(universe, 'UNSET'))",
                                             "UPPER(COALESCE(neutralization, 'UNSET'))"};
  const std::array<const char*, 6> names = {"stage_label", "dataset_id", "region",
                                            "delay",       "universe",   "neutralization"};
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < groups.size(); ++i) sql += groups[i] + " AS " + names[i] + ", ";
  sql += "COUNT(1) AS total_count, SUM(CASE WHEN " + qualified_condition_sql() +
         " THEN 1 ELSE 0 END) AS qualified_count FROM alphas GROUP BY ";
  for (std::size_t i = 0; i < groups.size(); ++i) sql += (i ? ", " : "") + groups[i];
  sql += " ORDER BY CASE " + stage +
         " WHEN 'STEP1' THEN 1 WHEN 'STEP2' THEN 2 WHEN 'STEP3' THEN 3 ELSE 9 END ASC, "
         "qualified_count DESC, CAST(qualified_count AS REAL) / COUNT(1) DESC, total_count DESC";
  return sql;
}

}  // namespace

const std::string& qualified_condition_sql() {
  static const std::string sql = alphas::qualified_condition_sql(
      qualification::sql_number(qualification::kMinSharpe),
      qualification::sql_number(qualification::kMinFitness),
      qualification::sql_number(qualification::kMinTurnoverPercent),
      qualification::sql_number(qualification::kMaxTurnoverPercent), kFailedChecks);
  return sql;
}

const std::string& dashboard_group_statement() {
  static const std::string sql = dashboard_group_sql();
  return sql;
}

const std::string& parameter_statement() {
  static const std::string sql = parameter_sql();
  return sql;
}

common::Result<StagePerformance> load_stage_performance(storage::Connection& db,
                                                        const std::string& label,
                                                        const std::string& step_name) {
  StagePerformance stage;
  stage.label = label;
  auto stmt = db.prepare(
      "SELECT COUNT(1), COALESCE(SUM(total_scheduled), 0), COALESCE(SUM(total_running), 0), "
      "COALESCE(SUM(total_completed), 0), COALESCE(SUM(total_invalid), 0) FROM step_runs "
      "WHERE step_name = ?1");
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  if (auto st = stmt->bind_all(step_name); !st) return tl::unexpected(st.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(std::move(row.error()));
  storage::RowReader r(*stmt);
  stage.task_count = clamp(r.int64(0));
  const std::uint64_t scheduled = clamp(r.int64(1));
  const std::uint64_t running = clamp(r.int64(2));
  const std::uint64_t completed = clamp(r.int64(3));
  const std::uint64_t invalid = clamp(r.int64(4));
  if (!r.ok()) return tl::unexpected(r.error());
  const std::uint64_t done = completed + invalid + running;
  stage.total_count = scheduled;
  stage.queued_count = scheduled >= done ? scheduled - done : 0;
  stage.running_count = running;
  stage.success_count = completed;
  stage.failed_count = invalid;
  return stage;
}

common::Result<StatsDashboard> load_stats_dashboard(storage::Connection& db,
                                                    const common::Clock& clock) {
  if (auto st = check_stored_checks(db); !st) return tl::unexpected(st.error());
  StatsDashboard dashboard;
  const std::string recent =
      common::format_rfc3339_utc(clock.now_utc() - std::chrono::hours(24 * 7));
  if (auto st = load_dashboard_groups(db, dashboard); !st) return tl::unexpected(st.error());
  {
    auto stmt = db.prepare(kRecentCountSql);
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    if (auto st = stmt->bind_all(recent); !st) return tl::unexpected(st.error());
    auto row = stmt->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    auto count = stmt->int64(0);
    if (!count) return tl::unexpected(std::move(count.error()));
    dashboard.overview.recent_new_count = clamp(*count);
  }
  for (const auto& [label, step] :
       {std::pair{"STEP1", "step1"}, std::pair{"STEP2", "step2"}, std::pair{"STEP3", "step3"}}) {
    auto stage = load_stage_performance(db, label, step);
    if (!stage) return tl::unexpected(std::move(stage.error()));
    dashboard.stage_performance.push_back(std::move(*stage));
  }
  return dashboard;
}

common::Result<ParameterPerformanceRow> map_parameter_performance_row(
    const storage::Statement& row) {
  storage::RowReader r(row);
  ParameterPerformanceRow out;
  out.stage_label = r.text(0);
  out.dataset_id = r.text(1);
  out.region = r.text(2);
  const std::int64_t delay = r.int64(3);
  out.universe = r.text(4);
  out.neutralization = r.text(5);
  out.total_count = clamp(r.int64(6));
  out.qualified_count = clamp(r.int64(7));
  if (!r.ok()) return tl::unexpected(r.error());
  out.delay = delay > 0 ? delay : 0;
  out.qualified_rate = out.total_count > 0 ? static_cast<double>(out.qualified_count) /
                                                 static_cast<double>(out.total_count)
                                           : 0.0;
  return out;
}

common::Result<std::vector<ParameterPerformanceRow>> load_parameter_performance(
    storage::Connection& db) {
  if (auto st = check_stored_checks(db); !st) return tl::unexpected(st.error());
  auto stmt = db.prepare(parameter_statement());
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  std::vector<ParameterPerformanceRow> rows;
  auto read = storage::for_each_row(*stmt, [&](const storage::Statement& row) -> common::Status {
    auto mapped = map_parameter_performance_row(row);
    if (!mapped) return tl::unexpected(std::move(mapped.error()));
    rows.push_back(std::move(*mapped));
    return {};
  });
  if (!read) return tl::unexpected(std::move(read.error()));
  return rows;
}

}  // namespace signalyard::app_service::stats
