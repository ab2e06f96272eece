// The statistics of the local alpha library: the dashboard (counts, distributions, stage
// figures, blockers) and the per-parameter table. Both read the active workspace only.
//
//   auto db = storage::open_workspace_database(paths);
//   auto dashboard = load_stats_dashboard(*db, common::system_clock());
//   auto rows = load_parameter_performance(*db);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"
#include "common/time.h"
#include "storage/sqlite.h"

namespace signalyard::app_service::stats {

namespace json = common::json;

// The qualification rule in SQL with its thresholds written in (1.25, 1.0, 1 % to 70 %).
const std::string& qualified_condition_sql();

struct LabelCount {
  std::string label;
  std::uint64_t value = 0;
};

inline auto json_record(json::Tag<LabelCount>) {
  return json::record<LabelCount>("LabelCount", json::field("label", &LabelCount::label),
                                  json::field("value", &LabelCount::value));
}

struct StatsOverview {
  std::uint64_t total_alphas = 0;
  std::uint64_t qualified_count = 0;
  std::uint64_t pending_self_correlation_pool_count = 0;
  std::uint64_t checked_self_correlation_count = 0;
  std::uint64_t submittable_count = 0;
  std::uint64_t submitted_count = 0;
  std::uint64_t recent_new_count = 0;
};

inline auto json_record(json::Tag<StatsOverview>) {
  using R = StatsOverview;
  return json::record<R>(
      "StatsOverview", json::field("totalAlphas", &R::total_alphas),
      json::field("qualifiedCount", &R::qualified_count),
      json::field("pendingSelfCorrelationPoolCount", &R::pending_self_correlation_pool_count),
      json::field("checkedSelfCorrelationCount", &R::checked_self_correlation_count),
      json::field("submittableCount", &R::submittable_count),
      json::field("submittedCount", &R::submitted_count),
      json::field("recentNewCount", &R::recent_new_count));
}

struct StagePerformance {
  std::string label;
  std::uint64_t task_count = 0;
  std::uint64_t total_count = 0;
  std::uint64_t queued_count = 0;
  std::uint64_t running_count = 0;
  std::uint64_t success_count = 0;
  std::uint64_t failed_count = 0;
};

inline auto json_record(json::Tag<StagePerformance>) {
  using R = StagePerformance;
  return json::record<R>(
      "StagePerformance", json::field("label", &R::label), json::field("taskCount", &R::task_count),
      json::field("totalCount", &R::total_count), json::field("queuedCount", &R::queued_count),
      json::field("runningCount", &R::running_count),
      json::field("successCount", &R::success_count), json::field("failedCount", &R::failed_count));
}

// One group of the parameter table.
struct ParameterPerformanceRow {
  std::string stage_label;  // STEP1, STEP2, STEP3 or OTHER, from the tag's suffix
  std::string dataset_id;   // the tag before its first underscore, or UNSET
  std::string region;
  std::int64_t delay = 0;
  std::string universe;
  std::string neutralization;
  std::uint64_t total_count = 0;
  std::uint64_t qualified_count = 0;
  double qualified_rate = 0;
};

inline auto json_record(json::Tag<ParameterPerformanceRow>) {
  using R = ParameterPerformanceRow;
  return json::record<R>(
      "ParameterPerformanceRow", json::field("stageLabel", &R::stage_label),
      json::field("datasetId", &R::dataset_id), json::field("region", &R::region),
      json::field("delay", &R::delay), json::field("universe", &R::universe),
      json::field("neutralization", &R::neutralization), json::field("totalCount", &R::total_count),
      json::field("qualifiedCount", &R::qualified_count),
      json::field("qualifiedRate", &R::qualified_rate));
}

struct StatsDashboard {
  StatsOverview overview;
  std::vector<LabelCount> color_distribution;
  std::vector<LabelCount> grade_distribution;
  std::vector<StagePerformance> stage_performance;
  std::vector<ParameterPerformanceRow> parameter_performance;  // always empty here
  std::vector<LabelCount> blockers;
};

inline auto json_record(json::Tag<StatsDashboard>) {
  using R = StatsDashboard;
  return json::record<R>("StatsDashboard", json::field("overview", &R::overview),
                         json::field("colorDistribution", &R::color_distribution),
                         json::field("gradeDistribution", &R::grade_distribution),
                         json::field("stagePerformance", &R::stage_performance),
                         json::field("parameterPerformance", &R::parameter_performance),
                         json::field("blockers", &R::blockers));
}

// The statements over `alphas`: one row per colour, grade and combination of the dashboard's
// tests (in the order of the statistics index, so nothing is sorted per alpha), and the
// parameter table's groups.
const std::string& dashboard_group_statement();
const std::string& parameter_statement();

// The run figures of one stage (runs whose step_name is `step_name`); queued is what is
// scheduled beyond completed, invalid and running, never below 0.
common::Result<StagePerformance> load_stage_performance(storage::Connection& db,
                                                        const std::string& label,
                                                        const std::string& step_name);

// The whole dashboard on one connection; "recent" means created in the 7 days before now.
common::Result<StatsDashboard> load_stats_dashboard(storage::Connection& db,
                                                    const common::Clock& clock);

// One row of the parameter statement.
common::Result<ParameterPerformanceRow> map_parameter_performance_row(
    const storage::Statement& row);

// Every group, STEP1 to STEP3 then OTHER, each by qualified count, rate and size.
common::Result<std::vector<ParameterPerformanceRow>> load_parameter_performance(
    storage::Connection& db);

}  // namespace signalyard::app_service::stats
