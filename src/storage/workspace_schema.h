// The workspace database of one BRAIN account: six tables with their indexes, the columns added
// to databases of older builds, and the one-shot migrations recorded under an app_meta marker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/sqlite.h"
#include "storage/storage_paths.h"

namespace signalyard::storage {

// app_meta key and value of the completed migrations.
inline constexpr const char* kExpressionHashVersionKey = "temp_expression_hash_version";
inline constexpr const char* kExpressionHashVersion = "2026-05-normalized-v3";

// Runs the schema script (pragmas, six tables, their base indexes) as one batch, then adds
// step_runs.stop_reason and the two override columns of `alphas` when missing. Errors are the
// engine's messages.
common::Status apply_workspace_schema(Connection& connection);

// Runs the migrations on a connection of its own (open_workspace_database: the slot must
// already name the database), unless the marker already holds kExpressionHashVersion.
common::Status migrate_workspace_database(const StoragePaths& paths);

// Recomputes `expression_hash` of every row of one table: all rows are read first, then one
// prepared update runs per row (the caller owns the transaction).
common::Status rehash_table_expressions(Connection& connection, std::string_view table,
                                        std::string_view id_column, std::string_view select_sql,
                                        std::string_view update_sql);

// The consumption scope key of a run ("step1:{scope}:{region}:{delay}:{universe}:
// {instrument_type}:{neutralization}", "step2:{scope}:{neutralization}", ...).
struct RunScopeParts {
  std::string_view step_name;
  std::string_view scope_hash;
  std::string_view region;
  std::int64_t delay = 0;
  std::string_view universe;
  std::string_view instrument_type;
  std::string_view neutralization;
};
std::string consumption_scope_key(const RunScopeParts& run);

// Whether a stored in-sample check list (`checks_json`, an SQL expression of the text) holds a
// failure other than SELF_CORRELATION (exact comparisons): 1 or 0, or NULL when the list is not
// valid JSON. The value of `alphas.has_failed_checks`, which two triggers keep for every writer
// of `is_checks_json`; a writer that sets it in the same statement spares them the second write
// of the row (their WHEN clause finds it right).
std::string failed_checks_sql(std::string_view checks_json);

// The dashboard's tests of one alpha, packed as bits of one indexed integer: the dashboard then
// groups one small index instead of evaluating every test on every row. Thresholds are the
// dashboard's own (Sharpe 1.25, fitness 1.0, turnover 1 % to 70 %, self-correlation 0.7).
enum AlphaStatsFlag : std::int64_t {
  kStatsSubmitted = 1,                  // date_submitted is set and not empty
  kStatsQualified = 2,                  // the qualification test holds
  kStatsSelfCorrelationChecked = 4,     // self_correlation is set
  kStatsSelfCorrelationBelow = 8,       // ... and below 0.7
  kStatsSelfCorrelationAtOrAbove = 16,  // ... and at least 0.7
  kStatsOverride = 32,                  // submission_override is 1
  kStatsLowSharpe = 64,
  kStatsLowFitness = 128,
  kStatsTurnoverOutside = 256,
  kStatsChecksFailed = 512,  // a stored check other than SELF_CORRELATION failed
};

// "colour label, grade label, flags" over an `alphas` row, as the workspace's statistics index
// holds them, given the qualification test in SQL. A statement reads the index only when it
// spells these expressions exactly: the index is built with the statistics' own test, so a
// statement built with another test still answers, by evaluating every row.
std::string alpha_stats_group_sql(std::string_view qualified_condition);

}  // namespace signalyard::storage
