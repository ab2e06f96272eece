// The workspace database of one BRAIN account: six tables with their indexes and the columns
// added to databases of older builds on every open. Its one-shot numbered migrations are in
// workspace_migrations.h and the statistics' indexes in workspace_stats_indexes.h; this header
// brings both, so that opening a workspace needs only it.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "storage/sqlite.h"
#include "storage/workspace_migrations.h"
#include "storage/workspace_stats_indexes.h"

namespace signalyard::storage {

// Runs the schema script (pragmas, six tables, their base indexes) as one batch, then adds
// step_runs.stop_reason and the two override columns of `alphas` when missing, then the
// statistics' support (add_library_statistics_support). Errors are the engine's messages.
common::Status apply_workspace_schema(Connection& connection);

// Column names of a table, read with "PRAGMA table_info"; `table` is one of our fixed names.
common::Result<std::set<std::string>> column_names(Connection& connection, std::string_view table);

// Runs the statement of each (name, statement) pair whose column the table lacks.
common::Status add_missing_columns(
    Connection& connection, std::string_view table,
    std::initializer_list<std::pair<const char*, const char*>> columns);

}  // namespace signalyard::storage
