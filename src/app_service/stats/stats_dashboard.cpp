/*
 * Computes the statistics dashboard and the parameter performance table with SQL aggregates over
 * alphas and step_runs. The dashboard reads alphas grouped by colour, grade and a set of flag
 * bits, then adds the groups up in memory into the overview, the blockers and both distributions,
 * so one grouped statement serves them all. Recent additions and the stage totals come from
 * statements of their own. Both public loaders run check_stored_checks first and return its error
 * before counting anything. Each RowTable pairs a select expression with the member it fills,
 * which keeps the select list and the row reader in step.
 */
#include "app_service/stats/stats_dashboard.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <utility>

#include "app_service/library/local_alpha_query.h"
#include "app_service/library/qualification.h"
#include "storage/row_table.h"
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
  // INDEXED BY is a demand and not a hint: SQLite refuses to prepare the statement when the index
  // is missing, and both loaders then fail here.
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return tl::unexpected(std::move(row.error()));
  // One such row is enough to refuse the whole result. For it "has_failed_checks = 1" is NULL,
  // neither true nor false, so the counts could misplace the alpha without any sign.
  if (*row) return common::fail("malformed JSON");
  return {};
}

// One group of the dashboard's statement: the index's expressions and the group's size.
struct DashboardGroup {
  std::string color;
  std::string grade;
  // A bit set of storage::AlphaStatsFlag values. Alphas that agree in colour, grade and every bit
  // share one group.
  std::int64_t flags = 0;
  std::uint64_t count = 0;
};

// Built on first use inside the function, because it needs the text of qualified_condition_sql();
// a namespace-level constant would make that depend on initialization order.
const storage::RowTable<DashboardGroup>& dashboard_group_columns() {
  static const storage::RowTable<DashboardGroup> columns = [] {
    storage::AlphaStatsGroup group = storage::alpha_stats_group(qualified_condition_sql());
    return storage::RowTable<DashboardGroup>{{std::move(group.color), &DashboardGroup::color},
                                             {std::move(group.grade), &DashboardGroup::grade},
                                             {std::move(group.flags), &DashboardGroup::flags},
                                             {"COUNT(1)", &DashboardGroup::count}};
  }();
  return columns;
}

// The select list and the GROUP BY must be made from the same condition text. If they differed,
// the selected flags would no longer be the value the rows are grouped by.
std::string dashboard_group_sql() {
  return "SELECT " + dashboard_group_columns().select_list() + " FROM alphas GROUP BY " +
         storage::alpha_stats_group_sql(qualified_condition_sql());
}

const storage::RowTable<StatsOverview> kRecentCountColumns{
    {"COUNT(1)", &StatsOverview::recent_new_count},
};

// Reads a range of the creation-date index; the bound is never empty, so NULL and '' (never at
// or after it) need no COALESCE.
const std::string& recent_count_sql() {
  static const std::string sql =
      "SELECT " + kRecentCountColumns.select_list() + " FROM alphas WHERE date_created >= ?1";
  return sql;
}

// A stage's run totals.
struct StageTotals {
  std::uint64_t runs = 0;
  std::uint64_t scheduled = 0;
  std::uint64_t running = 0;
  std::uint64_t completed = 0;
  std::uint64_t invalid = 0;
};

// SUM over no rows is NULL in SQL, so without COALESCE a stage that has never run would yield NULL
// instead of 0. COUNT gives 0 by itself.
const storage::RowTable<StageTotals> kStageTotalColumns{
    {"COUNT(1)", &StageTotals::runs},
    {"COALESCE(SUM(total_scheduled), 0)", &StageTotals::scheduled},
    {"COALESCE(SUM(total_running), 0)", &StageTotals::running},
    {"COALESCE(SUM(total_completed), 0)", &StageTotals::completed},
    {"COALESCE(SUM(total_invalid), 0)", &StageTotals::invalid},
};

// The blockers in their order, each with the test that counts an alpha in.
struct Blocker {
  const char* label;
  storage::AlphaStatsFlag flag;
};
// The position in this array is also the index into the counters of load_dashboard_groups, and the
// order here is the order of the result.
constexpr Blocker kBlockers[] = {{"Sharpe 不足", storage::kStatsLowSharpe},
                                 {"Fitness 不足", storage::kStatsLowFitness},
                                 {"Turnover 不合适", storage::kStatsTurnoverOutside},
                                 {"Checks 失败", storage::kStatsChecksFailed},
                                 {"Self Corr 过高", storage::kStatsSelfCorrelationAtOrAbove}};

// Label counts by count, larger first; equal counts by label.
std::vector<LabelCount> by_count(const std::map<std::string, std::uint64_t>& counts) {
  std::vector<LabelCount> out;
  for (const auto& [label, value] : counts) out.push_back({label, value});
  // The map hands out its labels in ascending order and the stable sort keeps that order among
  // equal counts: A=2, B=5, C=2 becomes B, A, C. A plain std::sort would not promise this.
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
  auto read = storage::for_each_row(*stmt, [&](const storage::Statement& row) -> common::Status {
    auto group = dashboard_group_columns().read(row);
    if (!group) return tl::unexpected(std::move(group.error()));
    const std::int64_t flags = group->flags;
    // One row stands for n alphas, so every counter grows by n and not by 1.
    const std::uint64_t n = group->count;
    const auto has = [flags](storage::AlphaStatsFlag flag) { return (flags & flag) != 0; };
    o.total_alphas += n;
    colors[std::move(group->color)] += n;
    grades[std::move(group->grade)] += n;
    // A submitted alpha is left out of the qualified, checked and submittable counts, even when
    // its qualified bit is set. A group of 4 with the qualified, checked and below bits adds 4 to
    // each of those three; with the submitted bit as well it adds 4 to submitted_count instead.
    if (has(storage::kStatsSubmitted)) {
      o.submitted_count += n;
    } else if (has(storage::kStatsQualified)) {
      o.qualified_count += n;
      if (has(storage::kStatsSelfCorrelationChecked)) o.checked_self_correlation_count += n;
      // An override is enough by itself: the group counts as submittable even without the bit for
      // a self-correlation below the limit.
      if (has(storage::kStatsSelfCorrelationBelow) || has(storage::kStatsOverride)) {
        o.submittable_count += n;
      }
    }
    // Stands apart from the chain above, so submitted alphas count here too. One alpha can count
    // under several blockers, and the blocker counts may therefore add up to more than
    // total_alphas.
    for (std::size_t i = 0; i < std::size(kBlockers); ++i) {
      if (has(kBlockers[i].flag)) blocked[i] += n;
    }
    return {};
  });
  if (!read) return tl::unexpected(std::move(read.error()));
  o.pending_self_correlation_pool_count = o.qualified_count;
  // Each blocker gets an entry, also with a count of 0, so the list has a fixed length and order.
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
    // In LIKE a bare "_" matches any character, so it is escaped to mean a real underscore.
    // "x_1step" and "x_STEP1" both give STEP1, while "x1step" gives OTHER. A tag that is NULL
    // becomes empty text and also ends as OTHER.
    sql += " WHEN " + tg + " LIKE '%\\_" + n + "step' ESCAPE '\\' OR " + tg + " LIKE '%\\_step" +
           n + "' ESCAPE '\\' THEN 'STEP" + n + "'";
  }
  return sql + " ELSE 'OTHER' END";
}

// The groups of the parameter table, in their order.
struct ParameterGroups {
  std::string stage = stage_label_sql();
  // The dataset is the tag's text before its first underscore: "abc_usa_1step" gives "abc". A NULL
  // tag or one without an underscore gives UNSET.
  std::string dataset =
      "CASE WHEN instr(COALESCE(tag, ''), '_') > 0 THEN substr(COALESCE(tag, ''), 1, "
      "instr(COALESCE(tag, ''), '_') - 1) ELSE 'UNSET' END";
  std::string region = "UPPER(COALESCE(region, 'UNSET'))";
  std::string delay = "COALESCE(delay, 0)";
  std::string universe = "UPPER(COALESCE(universe, 'UNSET'))";
  std::string neutralization = "UPPER(COALESCE(neutralization, 'UNSET'))";

  // The full expressions are repeated here instead of their aliases. Names such as region and
  // delay are also columns of alphas, and grouping by the raw column would split "usa" from "USA",
  // which the UPPER expression merges.
  std::string group_by() const {
    return stage + ", " + dataset + ", " + region + ", " + delay + ", " + universe + ", " +
           neutralization;
  }
};

// The order of the entries is the order of the selected columns. The aliases matter too:
// parameter_sql() sorts by qualified_count and total_count.
const storage::RowTable<ParameterPerformanceRow>& parameter_columns() {
  static const storage::RowTable<ParameterPerformanceRow> columns = [] {
    using R = ParameterPerformanceRow;
    const ParameterGroups g;
    const auto as = [](const std::string& sql, const char* name) { return sql + " AS " + name; };
    return storage::RowTable<R>{
        {as(g.stage, "stage_label"), &R::stage_label},
        {as(g.dataset, "dataset_id"), &R::dataset_id},
        {as(g.region, "region"), &R::region},
        {as(g.delay, "delay"), &R::delay},
        {as(g.universe, "universe"), &R::universe},
        {as(g.neutralization, "neutralization"), &R::neutralization},
        {"COUNT(1) AS total_count", &R::total_count},
        {"SUM(CASE WHEN " + qualified_condition_sql() + " THEN 1 ELSE 0 END) AS qualified_count",
         &R::qualified_count}};
  }();
  return columns;
}

// Stages come in the order 1, 2, 3, then OTHER. Within a stage the larger qualified count leads,
// then the higher rate; the cast to REAL is needed because integer division would turn 3 / 4 into
// 0. Groups with the same count above zero and the same rate have equal totals, so total_count
// decides only among groups with nothing qualified.
std::string parameter_sql() {
  const ParameterGroups g;
  return "SELECT " + parameter_columns().select_list() + " FROM alphas GROUP BY " + g.group_by() +
         " ORDER BY CASE " + g.stage +
         " WHEN 'STEP1' THEN 1 WHEN 'STEP2' THEN 2 WHEN 'STEP3' THEN 3 ELSE 9 END ASC, "
         "qualified_count DESC, CAST(qualified_count AS REAL) / COUNT(1) DESC, total_count DESC";
}

}  // namespace

// The limits are written into the text as numbers, so the statements need no bound values for
// them. The dashboard and the parameter table share this one text and so agree on what counts as
// qualified.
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
  static const std::string sql =
      "SELECT " + kStageTotalColumns.select_list() + " FROM step_runs WHERE step_name = ?1";
  auto stmt = db.prepare(sql);
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  if (auto st = stmt->bind_all(step_name); !st) return tl::unexpected(st.error());
  // An aggregate without GROUP BY returns exactly one row, even for a step name with no runs, so
  // just the error is tested and not whether a row came.
  auto row = stmt->step();
  if (!row) return tl::unexpected(std::move(row.error()));
  auto totals = kStageTotalColumns.read(*stmt);
  if (!totals) return tl::unexpected(std::move(totals.error()));
  stage.task_count = totals->runs;
  const std::uint64_t scheduled = totals->scheduled;
  const std::uint64_t running = totals->running;
  const std::uint64_t completed = totals->completed;
  const std::uint64_t invalid = totals->invalid;
  const std::uint64_t done = completed + invalid + running;
  stage.total_count = scheduled;
  // What is scheduled but not completed, invalid or running is queued: 10 scheduled with 4
  // completed, 1 invalid and 2 running leaves 3. The values are unsigned, so without the
  // comparison 5 scheduled against 6 done would wrap to a huge number instead of giving 0.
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
  // The cutoff is exactly seven days before the given clock's time, not the start of a day; a
  // replaced clock moves it.
  const std::string recent =
      common::format_rfc3339_utc(clock.now_utc() - std::chrono::hours(24 * 7));
  if (auto st = load_dashboard_groups(db, dashboard); !st) return tl::unexpected(st.error());
  {
    auto stmt = db.prepare(recent_count_sql());
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    if (auto st = stmt->bind_all(recent); !st) return tl::unexpected(st.error());
    auto row = stmt->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    // Fills recent_new_count in the overview that load_dashboard_groups has already filled; the
    // other members keep their values.
    if (auto st = kRecentCountColumns.read_into(*stmt, dashboard.overview); !st) {
      return tl::unexpected(st.error());
    }
  }
  // The three stages are always listed in this order, and a stage without runs appears with zero
  // counts.
  for (const auto& [label, step] :
       {std::pair{"STEP1", "step1"}, std::pair{"STEP2", "step2"}, std::pair{"STEP3", "step3"}}) {
    auto stage = load_stage_performance(db, label, step);
    if (!stage) return tl::unexpected(std::move(stage.error()));
    dashboard.stage_performance.push_back(std::move(*stage));
  }
  return dashboard;
}

// Fits rows of parameter_statement() only, since it reads the columns by the table that statement
// was built from. The rate is not selected but worked out here.
common::Result<ParameterPerformanceRow> map_parameter_performance_row(
    const storage::Statement& row) {
  auto read = parameter_columns().read(row);
  if (!read) return tl::unexpected(std::move(read.error()));
  ParameterPerformanceRow& out = *read;
  // A negative stored delay is shown as 0.
  out.delay = out.delay > 0 ? out.delay : 0;
  // The rate is a fraction and not a percentage: 3 qualified of 12 gives 0.25. An empty total
  // gives 0.0 instead of a division by zero.
  out.qualified_rate = out.total_count > 0 ? static_cast<double>(out.qualified_count) /
                                                 static_cast<double>(out.total_count)
                                           : 0.0;
  return read;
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
    // Rows keep the order the statement sorted them in. If one row cannot be read, the error is
    // returned and the rows gathered so far are dropped.
    rows.push_back(std::move(*mapped));
    return {};
  });
  if (!read) return tl::unexpected(std::move(read.error()));
  return rows;
}

}  // namespace signalyard::app_service::stats
