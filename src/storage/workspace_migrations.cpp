/*
 * Brings a workspace database up to the current marker value in four steps, each in its own
 * transaction. migrate_workspace_database opens a connection, asks app_meta whether the marker
 * already matches, and otherwise runs the steps in order and writes the marker last. A failure in
 * between leaves the finished steps committed and the marker unwritten, so the next call starts
 * from the first step again; each step therefore has to tolerate having run before. The steps that
 * recompute hashes read their rows first and update afterwards.
 */
#include "storage/workspace_migrations.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/expression_hash.h"
#include "storage/database.h"
#include "storage/row_table.h"
#include "storage/workspace_schema.h"

namespace signalyard::storage {
using common::Error;
using common::fail;
using common::Result;
using common::Status;

namespace {

// A run's scope as the consumption-scope migration reads it.
struct RunScopeRow {
  std::string id;
  std::string step_name;
  std::string region;
  std::int64_t delay = 0;
  std::string universe;
  std::string instrument_type;
  std::string neutralization;
  std::string scope_hash;
};

// Migration 2 takes both its select list and its row reads from this table, so a column added here
// needs a member in RunScopeRow and has to exist in step_runs.
const RowTable<RunScopeRow> kRunScopeColumns{{"id", &RunScopeRow::id},
                                             {"step_name", &RunScopeRow::step_name},
                                             {"region", &RunScopeRow::region},
                                             {"delay", &RunScopeRow::delay},
                                             {"universe", &RunScopeRow::universe},
                                             {"instrument_type", &RunScopeRow::instrument_type},
                                             {"neutralization", &RunScopeRow::neutralization},
                                             {"scope_hash", &RunScopeRow::scope_hash}};

// A row's id and expression, as the rehash reads them.
struct IdExpressionRow {
  std::string id;
  std::string expression;
};

// The id column differs per table (expression_id, id, alpha_id), so this table is built per call
// instead of being one constant.
RowTable<IdExpressionRow> id_expression_columns(std::string_view id_column) {
  return {{std::string(id_column), &IdExpressionRow::id},
          {"expression", &IdExpressionRow::expression}};
}

Result<bool> migrations_done(Connection& connection) {
  auto stmt = connection.prepare("SELECT value FROM app_meta WHERE key = ?1");
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(kExpressionHashVersionKey); !st) return tl::unexpected(st.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  // No marker row means that no completed run is recorded. A value other than the current one also
  // gives false, so changing the constant runs all four steps again.
  if (!*row) return false;
  auto value = stmt->text(0);
  if (!value) return tl::unexpected(value.error());
  return *value == kExpressionHashVersion;
}

// Runs `body` inside one deferred transaction; rolled back when it fails.
template <class Body>
Status in_transaction(Connection& connection, Body body) {
  auto tx = Transaction::begin(connection);
  if (!tx) return tl::unexpected(tx.error());
  // Returning here destroys tx uncommitted, which rolls back; SQLite undoes ALTER TABLE and CREATE
  // INDEX in the same way as row changes.
  if (auto st = body(); !st) return st;
  return tx->commit();
}

Status migration_1_step_run_columns(Connection& connection) {
  return add_missing_columns(
      connection, "step_runs",
      {
          {"total_qualified",
           "ALTER TABLE step_runs ADD COLUMN total_qualified INTEGER NOT NULL DEFAULT 0"},
          {"total_unqualified",
           "ALTER TABLE step_runs ADD COLUMN total_unqualified INTEGER NOT NULL DEFAULT 0"},
          {"current_expression", "ALTER TABLE step_runs ADD COLUMN current_expression TEXT"},
          {"current_expression_status",
           "ALTER TABLE step_runs ADD COLUMN current_expression_status TEXT"},
          {"current_expression_updated_at",
           "ALTER TABLE step_runs ADD COLUMN current_expression_updated_at TEXT"},
      });
}

Status migration_2_consumption_scope(Connection& connection) {
  if (auto st = add_missing_columns(
          connection, "step_runs",
          {{"consumption_scope_hash",
            "ALTER TABLE step_runs ADD COLUMN consumption_scope_hash TEXT NOT NULL DEFAULT ''"}});
      !st) {
    return st;
  }

  std::vector<std::pair<std::string, std::string>> updates;  // (hash, id)
  {
    // The select lives in this block so that it is gone before the updates write to the table it
    // scans.
    auto select =
        connection.prepare("SELECT " + kRunScopeColumns.select_list() + " FROM step_runs");
    if (!select) return tl::unexpected(select.error());
    auto read = for_each_row(*select, [&](const Statement& row) {
      // map() calls the lambda only for a row that was read; a read error passes through, ends
      // for_each_row and fails the migration.
      return kRunScopeColumns.read(row).map([&](RunScopeRow run) {
        // The braces fill RunScopeParts by position, which is not the order of RunScopeRow:
        // scope_hash comes second here, and a swap of two text fields would still compile.
        const std::string key =
            consumption_scope_key({run.step_name, run.scope_hash, run.region, run.delay,
                                   run.universe, run.instrument_type, run.neutralization});
        updates.emplace_back(common::compute_expression_hash(key), std::move(run.id));
      });
    });
    if (!read) return read;
  }

  auto update =
      connection.prepare("UPDATE step_runs SET consumption_scope_hash = ?1 WHERE id = ?2");
  if (!update) return tl::unexpected(update.error());
  for (const auto& [hash, id] : updates) {
    if (auto st = update->bind_all(hash, id); !st) return st;
    if (auto st = update->run(); !st) return st;
    // SQLite refuses new bindings on a statement that has stepped until it is reset.
    if (auto st = update->reset(); !st) return st;
  }
  // Created only now, since a table without the column has just received it above.
  return connection.execute(
      "CREATE INDEX IF NOT EXISTS idx_step_runs_consumption_scope_status "
      "ON step_runs(consumption_scope_hash, status)");
}

Status migration_3_run_indexes(Connection& connection) {
  return connection.execute(
      "CREATE INDEX IF NOT EXISTS idx_step_runs_status ON step_runs(status);"
      "CREATE INDEX IF NOT EXISTS idx_step_runs_created_at ON step_runs(created_at DESC);");
}

Status migration_4_rehash(Connection& connection) {
  struct Table {
    const char* name;
    const char* id_column;
    const char* update_sql;
  };
  static constexpr Table kTables[] = {
      {"expressions", "expression_id",
       "UPDATE expressions SET expression_hash = ?1 WHERE expression_id = ?2"},
      {"step_run_expressions", "id",
       "UPDATE step_run_expressions SET expression_hash = ?1 WHERE id = ?2"},
      {"alphas", "alpha_id", "UPDATE alphas SET expression_hash = ?1 WHERE alpha_id = ?2"},
  };
  for (const auto& t : kTables) {
    const std::string select =
        fmt::format("SELECT {} FROM {}", id_expression_columns(t.id_column).select_list(), t.name);
    // One transaction spans the three tables, so a failure in alphas also undoes the new hashes of
    // expressions.
    if (auto st = rehash_table_expressions(connection, t.name, t.id_column, select, t.update_sql);
        !st) {
      return st;
    }
  }
  return {};
}

}  // namespace

Status migrate_workspace_database(const StoragePaths& paths) {
  auto connection = open_workspace_database(paths);
  if (!connection) return tl::unexpected(connection.error());
  auto done = migrations_done(*connection);
  if (!done) return tl::unexpected(done.error());
  if (*done) return {};

  auto& db = *connection;
  if (auto st = in_transaction(db, [&] { return migration_1_step_run_columns(db); }); !st)
    return st;
  if (auto st = in_transaction(db, [&] { return migration_2_consumption_scope(db); }); !st) {
    return st;
  }
  if (auto st = in_transaction(db, [&] { return migration_3_run_indexes(db); }); !st) return st;
  if (auto st = in_transaction(db, [&] { return migration_4_rehash(db); }); !st) return st;

  // Written after the last of the four transactions has committed; the upsert also replaces an
  // older marker value.
  auto upsert = db.prepare(
      "INSERT INTO app_meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!upsert) return tl::unexpected(upsert.error());
  if (auto st = upsert->bind_all(kExpressionHashVersionKey, kExpressionHashVersion); !st) return st;
  return upsert->run();
}

Status rehash_table_expressions(Connection& connection, std::string_view table,
                                std::string_view id_column, std::string_view select_sql,
                                std::string_view update_sql) {
  std::vector<std::pair<std::string, std::string>> rows;  // (hash, id)
  {
    auto select = connection.prepare(select_sql);
    if (!select) {
      return fail(
          std::move(select.error()).context(fmt::format("failed to prepare select for {}", table)));
    }
    const RowTable<IdExpressionRow> columns = id_expression_columns(id_column);
    auto read = for_each_row(*select, [&](const Statement& row) {
      // Only the hash and the id are kept; the expression text is dropped row by row, which holds
      // memory down for large tables.
      return columns.read(row).map([&](IdExpressionRow stored) {
        rows.emplace_back(common::compute_expression_hash(stored.expression), std::move(stored.id));
      });
    });
    if (!read) return read;
  }
  auto update = connection.prepare(update_sql);
  if (!update) {
    return fail(
        std::move(update.error()).context(fmt::format("failed to prepare update for {}", table)));
  }
  for (const auto& [hash, id] : rows) {
    Status st = update->bind_all(hash, id);
    // Each call runs only while the one before succeeded, so the first failure is the one
    // reported, with the table and its id column.
    if (st) st = update->run();
    if (st) st = update->reset();
    if (!st) {
      return fail(std::move(st.error())
                      .context(fmt::format("failed to update expression_hash for {}.{}", table,
                                           id_column)));
    }
  }
  return {};
}

std::string consumption_scope_key(const RunScopeParts& run) {
  // With scope_hash "s", region USA, delay 1, universe TOP3000, instrument type EQUITY and
  // neutralization NONE, a step1 run gives "step1:s:USA:1:TOP3000:EQUITY:NONE" and a step2 run
  // "step2:s:NONE". The comparison is exact, so a name such as "Step2" takes the long form.
  if (run.step_name == "step2" || run.step_name == "step3") {
    return fmt::format("{}:{}:{}", run.step_name, run.scope_hash, run.neutralization);
  }
  return fmt::format("{}:{}:{}:{}:{}:{}:{}", run.step_name, run.scope_hash, run.region, run.delay,
                     run.universe, run.instrument_type, run.neutralization);
}

}  // namespace signalyard::storage
