#include "app_service/stats/stats_dashboard.h"

#include <array>
#include <chrono>
#include <utility>

#include "app_service/alphas/local_alpha_query.h"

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

std::string overview_sql() {
  return std::string(
             "WITH alpha_flags AS (SELECT "
             "COALESCE(date_submitted, '') AS date_submitted_value, "
             "COALESCE(date_created, '') AS date_created_value, "
             "COALESCE(submission_override, 0) AS submission_override_value, "
             "self_correlation, "
             "COALESCE(is_sharpe, sharpe, 0) AS sharpe_value, "
             "COALESCE(is_fitness, fitness, 0) AS fitness_value, (") +
         alphas::kTurnoverPercentSql +
         ") AS turnover_value, has_failed_checks AS has_failed_non_self_corr_checks, CASE WHEN " +
         qualified_condition_sql() +
         " THEN 1 ELSE 0 END AS qualified_flag FROM alphas) "
         "SELECT COUNT(1) AS total_alphas, "
         "COALESCE(SUM(CASE WHEN date_submitted_value = '' AND qualified_flag = 1 THEN 1 ELSE 0 "
         "END), 0) AS qualified_count, "
         "COALESCE(SUM(CASE WHEN date_submitted_value = '' AND qualified_flag = 1 THEN 1 ELSE 0 "
         "END), 0) AS pending_self_correlation_pool_count, "
         "COALESCE(SUM(CASE WHEN date_submitted_value = '' AND qualified_flag = 1 AND "
         "self_correlation IS NOT NULL THEN 1 ELSE 0 END), 0) AS checked_self_correlation_count, "
         "COALESCE(SUM(CASE WHEN date_submitted_value = '' AND qualified_flag = 1 AND "
         "((self_correlation IS NOT NULL AND self_correlation < ?1) OR "
         "submission_override_value = 1) THEN 1 ELSE 0 END), 0) AS submittable_count, "
         "COALESCE(SUM(CASE WHEN date_submitted_value <> '' THEN 1 ELSE 0 END), 0) AS "
         "submitted_count, "
         "COALESCE(SUM(CASE WHEN date_created_value >= ?2 THEN 1 ELSE 0 END), 0) AS "
         "recent_new_count, "
         "COALESCE(SUM(CASE WHEN sharpe_value < ?3 THEN 1 ELSE 0 END), 0) AS "
         "sharpe_blocked_count, "
         "COALESCE(SUM(CASE WHEN fitness_value < ?4 THEN 1 ELSE 0 END), 0) AS "
         "fitness_blocked_count, "
         "COALESCE(SUM(CASE WHEN turnover_value < ?5 OR turnover_value > ?6 THEN 1 ELSE 0 END), "
         "0) AS turnover_blocked_count, "
         "COALESCE(SUM(CASE WHEN has_failed_non_self_corr_checks = 1 THEN 1 ELSE 0 END), 0) AS "
         "checks_blocked_count, "
         "COALESCE(SUM(CASE WHEN self_correlation IS NOT NULL AND self_correlation >= ?7 THEN 1 "
         "ELSE 0 END), 0) AS self_corr_blocked_count "
         "FROM alpha_flags";
}

constexpr const char* kColorDistributionSql =
    "SELECT UPPER(COALESCE(color, 'UNSET')) AS label, COUNT(1) AS total FROM alphas GROUP BY "
    "UPPER(COALESCE(color, 'UNSET')) ORDER BY total DESC";
constexpr const char* kGradeDistributionSql =
    "SELECT UPPER(COALESCE(grade, 'UNSET')) AS label, COUNT(1) AS total FROM alphas GROUP BY "
    "UPPER(COALESCE(grade, 'UNSET')) ORDER BY total DESC";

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
  static const std::string sql =
      alphas::qualified_condition_sql("1.25", "1.0", "1.0", "70.0", kFailedChecks);
  return sql;
}

common::Result<std::vector<LabelCount>> load_label_distribution(storage::Connection& db,
                                                                const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  std::vector<LabelCount> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    if (!*row) break;
    storage::RowReader r(*stmt);
    LabelCount item{r.text(0), clamp(r.int64(1))};
    if (!r.ok()) return tl::unexpected(r.error());
    out.push_back(std::move(item));
  }
  return out;
}

common::Result<StagePerformance> load_stage_performance(storage::Connection& db,
                                                        const std::string& label,
                                                        const std::string& step_name) {
  StagePerformance stage;
  stage.label = label;
  {
    auto stmt = db.prepare("SELECT COUNT(1) FROM step_runs WHERE step_name = ?1");
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    if (auto st = stmt->bind_all(step_name); !st) return tl::unexpected(st.error());
    auto row = stmt->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    auto count = stmt->int64(0);
    if (!count) return tl::unexpected(std::move(count.error()));
    stage.task_count = clamp(*count);
  }
  auto stmt = db.prepare(
      "SELECT COALESCE(SUM(total_scheduled), 0), COALESCE(SUM(total_running), 0), "
      "COALESCE(SUM(total_completed), 0), COALESCE(SUM(total_invalid), 0) FROM step_runs "
      "WHERE step_name = ?1");
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  if (auto st = stmt->bind_all(step_name); !st) return tl::unexpected(st.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(std::move(row.error()));
  storage::RowReader r(*stmt);
  const std::uint64_t scheduled = clamp(r.int64(0));
  const std::uint64_t running = clamp(r.int64(1));
  const std::uint64_t completed = clamp(r.int64(2));
  const std::uint64_t invalid = clamp(r.int64(3));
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
  {
    static const std::string sql = overview_sql();
    auto stmt = db.prepare(sql);
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    if (auto st = stmt->bind_all(0.7, recent, 1.25, 1.0, 1.0, 70.0, 0.7); !st) {
      return tl::unexpected(st.error());
    }
    auto row = stmt->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    storage::RowReader r(*stmt);
    auto& o = dashboard.overview;
    o.total_alphas = clamp(r.int64(0));
    o.qualified_count = clamp(r.int64(1));
    o.pending_self_correlation_pool_count = clamp(r.int64(2));
    o.checked_self_correlation_count = clamp(r.int64(3));
    o.submittable_count = clamp(r.int64(4));
    o.submitted_count = clamp(r.int64(5));
    o.recent_new_count = clamp(r.int64(6));
    const std::array<const char*, 5> labels = {"Sharpe 不足", "Fitness 不足", "Turnover 不合适",
                                               "Checks 失败", "Self Corr 过高"};
    for (int i = 0; i < 5; ++i) {
      dashboard.blockers.push_back({labels[static_cast<std::size_t>(i)], clamp(r.int64(7 + i))});
    }
    if (!r.ok()) return tl::unexpected(r.error());
  }
  auto colors = load_label_distribution(db, kColorDistributionSql);
  if (!colors) return tl::unexpected(std::move(colors.error()));
  dashboard.color_distribution = std::move(*colors);
  auto grades = load_label_distribution(db, kGradeDistributionSql);
  if (!grades) return tl::unexpected(std::move(grades.error()));
  dashboard.grade_distribution = std::move(*grades);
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
  static const std::string sql = parameter_sql();
  auto stmt = db.prepare(sql);
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  std::vector<ParameterPerformanceRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    if (!*row) break;
    auto mapped = map_parameter_performance_row(*stmt);
    if (!mapped) return tl::unexpected(std::move(mapped.error()));
    rows.push_back(std::move(*mapped));
  }
  return rows;
}

}  // namespace signalyard::app_service::stats
