// The statistics' support in the workspace database: the per-row failed-checks column kept by
// triggers, and the small indexes the dashboard and the parameter table read (their expressions
// built here, so that the statements spell them exactly).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/sqlite.h"

namespace signalyard::storage {

// The self-correlation an unsubmitted alpha must stay below to be submittable without an
// override. The statistics' index spells it into its expressions (a partial or expression index
// takes no bound value); the library's "submittable" filter and the qualified-alpha check bind it.
inline constexpr double kSelfCorrelationLimit = 0.7;

// The dashboard's tests of one alpha, packed as bits of one indexed integer: the dashboard then
// groups one small index instead of evaluating every test on every row. Thresholds are the
// dashboard's own (Sharpe 1.25, fitness 1.0, turnover 1 % to 70 %, self-correlation
// kSelfCorrelationLimit).
enum AlphaStatsFlag : std::int64_t {
  kStatsSubmitted = 1,                  // date_submitted is set and not empty
  kStatsQualified = 2,                  // the qualification test holds
  kStatsSelfCorrelationChecked = 4,     // self_correlation is set
  kStatsSelfCorrelationBelow = 8,       // ... and below kSelfCorrelationLimit
  kStatsSelfCorrelationAtOrAbove = 16,  // ... and at least kSelfCorrelationLimit
  kStatsOverride = 32,                  // submission_override is 1
  kStatsLowSharpe = 64,
  kStatsLowFitness = 128,
  kStatsTurnoverOutside = 256,
  kStatsChecksFailed = 512,  // a stored check other than SELF_CORRELATION failed
};

// Whether a stored in-sample check list (`checks_json`, an SQL expression of the text) holds a
// failure other than SELF_CORRELATION (exact comparisons): 1 or 0, or NULL when the list is not
// valid JSON. The value of `alphas.has_failed_checks`, which two triggers keep for every writer
// of `is_checks_json`; a writer that sets it in the same statement spares them the second write
// of the row (their WHEN clause finds it right).
std::string failed_checks_sql(std::string_view checks_json);

// The three expressions over an `alphas` row that the workspace's statistics index holds,
// given the qualification test in SQL. A statement reads the index only when it spells them
// exactly: the index is built with the statistics' own test, so a statement built with another
// test still answers, by evaluating every row.
struct AlphaStatsGroup {
  std::string color;  // the colour label
  std::string grade;  // the grade label
  std::string flags;  // the AlphaStatsFlag bits
};
AlphaStatsGroup alpha_stats_group(std::string_view qualified_condition);

// "colour label, grade label, flags": the three expressions of alpha_stats_group in the index's
// order.
std::string alpha_stats_group_sql(std::string_view qualified_condition);

// The statistics read only small indexes: `has_failed_checks` keeps the check-list test of
// each row (kept by two triggers, so every writer of `is_checks_json` is covered); the
// dashboard groups one index of colour, grade and its per-row tests packed as bits, and the
// parameter table one index of its groups and the qualification flag; the count of recent
// alphas reads a range of the creation dates (a plain column: an expression-only index
// would look narrowest to the planner and become what every full count scans). Indexes of
// earlier builds that nothing reads any more are dropped (an earlier build recreates them).
// Run by apply_workspace_schema on every open.
common::Status add_library_statistics_support(Connection& connection);

}  // namespace signalyard::storage
