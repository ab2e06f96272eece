// The one-shot migrations of a workspace database, numbered in the order they run, recorded
// under one app_meta marker: 1 the step_runs counters and current-expression columns, 2 the
// consumption scope hash of runs and its index, 3 the run list indexes, 4 the expression hashes
// of every table recomputed.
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

// Runs the migrations on a connection of its own (open_workspace_database: the slot must
// already name the database), unless the marker already holds kExpressionHashVersion. Each
// runs in its own transaction; the marker is written once all have run.
common::Status migrate_workspace_database(const StoragePaths& paths);

// Recomputes `expression_hash` of every row of one table: all rows are read first, then one
// prepared update runs per row (the caller owns the transaction). `select_sql` selects
// `id_column`, then `expression`.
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

}  // namespace signalyard::storage
