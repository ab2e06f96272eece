/*
 * Maps platform alphas to rows of the workspace table `alphas` and writes them through one shared
 * upsert statement. The mapping derives what the platform does not deliver in stored form: the
 * colour, the expression hash, the JSON texts and the failed-check flag. Single rows, whole pages
 * and the page writer that keeps its connection all pass through the same mapping and binding. The
 * column list and the binding agree only by position, so a column must be added, moved or removed
 * in both at once.
 */
#include "app_service/library/alpha_row_store.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "app_service/library/qualification.h"
#include "common/ascii.h"
#include "common/expression_hash.h"
#include "common/json/writer.h"
#include "common/time.h"
#include "storage/database.h"

namespace signalyard::app_service::alphas {
namespace {

namespace client = wqb::client;
namespace json = common::json;

// Entry i is bound as parameter i + 1. The conflict key alpha_id must stay first, because the
// update part of the statement skips exactly that entry.
constexpr std::array<std::string_view, 44> kColumns = {
    "alpha_id",        "alpha_type",      "author",
    "instrument_type", "region",          "universe",
    "delay",           "decay",           "neutralization",
    "expression",      "expression_hash", "date_created",
    "date_submitted",  "date_modified",   "name",
    "grade",           "color",           "tag",
    "stage",           "status",          "sharpe",
    "fitness",         "long_count",      "short_count",
    "turnover",        "returns",         "margin",
    "drawdown",        "os_sharpe",       "os_fitness",
    "is_sharpe",       "is_fitness",      "is_long_count",
    "is_short_count",  "is_turnover",     "is_returns",
    "is_drawdown",     "is_margin",       "self_correlation",
    "tags_json",       "settings_json",   "is_checks_json",
    "origin",          "last_synced_at",
};

std::string build_upsert_sql() {
  std::string sql = "INSERT INTO alphas (";
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += kColumns[i];
  }
  sql += ", has_failed_checks) VALUES (";
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += '?';
    sql += std::to_string(i + 1);
  }
  // The statistics' stored check test, bound with the row so that the workspace's triggers
  // find it right and need not write the row a second time.
  sql += ", ?";
  sql += std::to_string(kColumns.size() + 1);
  sql += ") ON CONFLICT(alpha_id) DO UPDATE SET ";
  // Starts at 1 to leave out alpha_id, which already equals the excluded value on a conflict; the
  // comma test is shifted by one for the same reason.
  for (std::size_t i = 1; i < kColumns.size(); ++i) {
    if (i > 1) sql += ", ";
    sql += std::string(kColumns[i]) + " = excluded." + std::string(kColumns[i]);
  }
  sql += ", has_failed_checks = excluded.has_failed_checks";
  return sql;
}

// The whole block is chosen, not figure by figure: if the in-sample block is present but has no
// Sharpe, the row's sharpe stays NULL even when the train block has one. The pointer refers into
// `alpha` and must not outlive it.
const client::AlphaPerformanceDto* primary_block(const BrainAlpha& alpha) {
  for (const auto* block : {&alpha.is_metrics, &alpha.train_metrics, &alpha.test_metrics,
                            &alpha.prod_metrics, &alpha.os_metrics}) {
    if (block->has_value()) return &**block;
  }
  return nullptr;
}

// The looser of the two check tests, used for the colour. Case is ignored and a failed check
// without a name blocks, so a result "fail" can turn an alpha RED while its has_failed_checks
// stays 0.
bool has_blocking_check(const std::vector<client::AlphaCheckDto>& checks) {
  for (const auto& check : checks) {
    if (!check.result || !common::ascii_iequals(*check.result, "fail")) {
      continue;
    }
    if (!check.name || !common::ascii_iequals(*check.name, "self_correlation")) {
      return true;
    }
  }
  return false;
}

// What storage::failed_checks_sql finds in the stored list of these checks: a check whose name
// is not SELF_CORRELATION and whose result is FAIL, both compared exactly (a check without a
// name or a result does not count: the SQL comparisons give NULL).
bool has_stored_failed_check(const std::vector<client::AlphaCheckDto>& checks) {
  for (const auto& check : checks) {
    if (check.name && check.result && *check.name != "SELF_CORRELATION" &&
        *check.result == "FAIL") {
      return true;
    }
  }
  return false;
}

// The member pointer lets one helper serve every figure; a missing block and a missing figure both
// end as an empty value.
template <class T>
std::optional<T> metric(const client::AlphaPerformanceDto* block,
                        std::optional<T> client::AlphaPerformanceDto::*member) {
  if (block == nullptr) return std::nullopt;
  return block->*member;
}

}  // namespace

// The tiers are tried from the highest down and their bounds are inclusive. Sharpe 2.0, fitness
// 1.6 and turnover 0.3 (30 percent) with no failed check miss PURPLE on Sharpe and give BLUE; the
// same figures with a failed check other than self_correlation fall through to RED.
std::string compute_alpha_color(const BrainAlpha& alpha) {
  if (!alpha.is_metrics) return "RED";
  const auto& is = *alpha.is_metrics;
  if (!is.sharpe || !is.fitness || !is.turnover) return "RED";
  const double s = *is.sharpe;
  const double f = *is.fitness;
  const double t = qualification::turnover_percent(*is.turnover);
  const bool unblocked = !has_blocking_check(is.checks);
  const bool clear = unblocked && t >= qualification::kMinTurnoverPercent &&
                     t <= qualification::kMaxTurnoverPercent;
  if (s >= 2.25 && f >= 2.0 && clear) return "PURPLE";
  if (s >= 1.75 && f >= 1.5 && clear) return "BLUE";
  // GREEN means exactly that the alpha meets the qualification rule.
  if (unblocked && qualification::meets_thresholds(s, f, t)) return "GREEN";
  if (s >= 1.0 && f >= 0.8 && clear) return "YELLOW";
  return "RED";
}

std::string alpha_settings_to_json(const client::AlphaSettingsDto& settings) {
  return json::write(settings);
}

std::string alpha_checks_to_json(const std::vector<client::AlphaCheckDto>& checks) {
  return json::write(checks);
}

// The texts derived from other fields are built first, then the plain fields are copied, then the
// figures are taken block by block. Absent blocks leave their columns empty and do not make the
// mapping fail.
AlphaRow map_alpha_row(const BrainAlpha& alpha, std::string last_synced_at) {
  using P = client::AlphaPerformanceDto;
  AlphaRow row;
  row.settings_json = alpha_settings_to_json(alpha.settings);
  row.is_checks_json = alpha.is_metrics ? alpha_checks_to_json(alpha.is_metrics->checks) : "null";
  row.tags_json = json::write(alpha.tags);
  if (!alpha.tags.empty()) row.tag = alpha.tags.front();
  if (alpha.regular && alpha.regular->code) row.expression = *alpha.regular->code;
  // Needs the expression set just above. Alphas without code all hash the empty text and therefore
  // share one hash.
  row.expression_hash = common::compute_expression_hash(row.expression);
  row.color = compute_alpha_color(alpha);

  row.alpha_id = alpha.id;
  row.alpha_type = alpha.alpha_type;
  row.author = alpha.author;
  row.instrument_type = alpha.settings.instrument_type;
  row.region = alpha.settings.region;
  row.universe = alpha.settings.universe;
  row.delay = alpha.settings.delay;
  row.decay = alpha.settings.decay;
  row.neutralization = alpha.settings.neutralization;
  row.date_created = alpha.date_created;
  row.date_submitted = alpha.date_submitted;
  row.date_modified = alpha.date_modified;
  row.name = alpha.name;
  row.grade = alpha.grade;
  row.stage = alpha.stage;
  row.status = alpha.status;

  // These unprefixed figures may repeat the is_ or os_ columns below, depending on which block was
  // picked.
  const P* primary = primary_block(alpha);
  row.sharpe = metric(primary, &P::sharpe);
  row.fitness = metric(primary, &P::fitness);
  row.long_count = metric(primary, &P::long_count);
  row.short_count = metric(primary, &P::short_count);
  row.turnover = metric(primary, &P::turnover);
  row.returns = metric(primary, &P::returns);
  row.margin = metric(primary, &P::margin);
  row.drawdown = metric(primary, &P::drawdown);

  const P* os = alpha.os_metrics ? &*alpha.os_metrics : nullptr;
  row.os_sharpe = metric(os, &P::sharpe);
  row.os_fitness = metric(os, &P::fitness);

  const P* is = alpha.is_metrics ? &*alpha.is_metrics : nullptr;
  row.is_sharpe = metric(is, &P::sharpe);
  row.is_fitness = metric(is, &P::fitness);
  row.is_long_count = metric(is, &P::long_count);
  row.is_short_count = metric(is, &P::short_count);
  row.is_turnover = metric(is, &P::turnover);
  row.is_returns = metric(is, &P::returns);
  row.is_drawdown = metric(is, &P::drawdown);
  row.is_margin = metric(is, &P::margin);

  row.origin = alpha.origin;
  row.last_synced_at = std::move(last_synced_at);
  // Without an in-sample block there are no checks to fail, so the flag is 0; the null test must
  // come first because `is` is dereferenced after it.
  row.has_failed_checks = is != nullptr && has_stored_failed_check(is->checks) ? 1 : 0;
  return row;
}

// Built on the first call and kept for the program's life, so the reference stays valid; C++ makes
// this initialization safe across threads.
const std::string& upsert_alpha_sql() {
  static const std::string sql = build_upsert_sql();
  return sql;
}

// The arguments follow kColumns one by one. The nullptr after is_margin is ?39, self_correlation,
// which has no field in AlphaRow, and has_failed_checks closes the list as ?45.
common::Status bind_alpha_row(storage::Statement& statement, const AlphaRow& r) {
  return statement.bind_all(
      r.alpha_id, r.alpha_type, r.author, r.instrument_type, r.region, r.universe, r.delay, r.decay,
      r.neutralization, r.expression, r.expression_hash, r.date_created, r.date_submitted,
      r.date_modified, r.name, r.grade, r.color, r.tag, r.stage, r.status, r.sharpe, r.fitness,
      r.long_count, r.short_count, r.turnover, r.returns, r.margin, r.drawdown, r.os_sharpe,
      r.os_fitness, r.is_sharpe, r.is_fitness, r.is_long_count, r.is_short_count, r.is_turnover,
      r.is_returns, r.is_drawdown, r.is_margin, nullptr, r.tags_json, r.settings_json,
      r.is_checks_json, r.origin, r.last_synced_at, r.has_failed_checks);
}

// A lone statement is atomic in SQLite, so no transaction is opened here; if the caller has one
// open, the row becomes part of it.
common::Status upsert_alpha_row(storage::Connection& db, const BrainAlpha& alpha) {
  const AlphaRow row = map_alpha_row(alpha, common::now_rfc3339());
  auto statement = db.prepare_cached(upsert_alpha_sql());
  if (!statement) return tl::unexpected(std::move(statement.error()));
  if (auto bound = bind_alpha_row(*statement, row); !bound) return bound;
  return statement->run();
}

common::Status upsert_alpha_row(const storage::StoragePaths& paths, const BrainAlpha& alpha) {
  auto db = storage::open_workspace_database(paths);
  if (!db) return tl::unexpected(std::move(db.error()));
  return upsert_alpha_row(*db, alpha);
}

common::Status write_alpha_page(storage::Connection& db, std::span<const BrainAlpha> alphas) {
  auto transaction = storage::Transaction::begin(db);
  if (!transaction) return tl::unexpected(std::move(transaction.error()));
  // Declared after the transaction, so on an early return the statement is released before the
  // rollback.
  auto statement = db.prepare_cached(upsert_alpha_sql());
  if (!statement) return tl::unexpected(std::move(statement.error()));
  for (const auto& alpha : alphas) {
    const AlphaRow row = map_alpha_row(alpha, common::now_rfc3339());
    // The statement is reused for each row, and SQLite accepts new bindings only after a reset.
    if (auto st = statement->reset(); !st) return st;
    if (auto st = bind_alpha_row(*statement, row); !st) return st;
    if (auto st = statement->run(); !st) return st;
  }
  return transaction->commit();
}

// Makes sure a usable connection is held, writes the page, and drops the connection if that fails.
// A failed page is not tried again here: the caller gets the error, and the next call opens anew.
common::Status AlphaPageWriter::write(std::span<const BrainAlpha> alphas) {
  // Must come before the open test below, which then replaces the connection closed here.
  // Otherwise the page could go into a file that is no longer the library.
  if (db_.is_open() && db_.file_moved()) db_.close();
  if (!db_.is_open()) {
    auto db = open_();
    if (!db) return tl::unexpected(std::move(db.error()));
    // The minus sign makes SQLite read the number as KiB: 16 * 1024 gives -16384, a cache of 16
    // MiB. The connection is kept only once this has succeeded, so a later page cannot run on one
    // without the large cache.
    if (auto st = db->execute(fmt::format("PRAGMA cache_size = -{};", kSyncPageCacheKib)); !st) {
      return st;
    }
    db_ = std::move(*db);
  }
  auto written = write_alpha_page(db_, alphas);
  if (!written) db_.close();
  return written;
}

common::Status upsert_alpha_page(const storage::StoragePaths& paths,
                                 std::span<const BrainAlpha> alphas) {
  if (alphas.empty()) return {};
  auto db = storage::open_workspace_database(paths);
  if (!db) return tl::unexpected(std::move(db.error()));
  return write_alpha_page(*db, alphas);
}

common::Result<std::uint64_t> count_alpha_rows(const storage::StoragePaths& paths) {
  auto db = storage::open_workspace_database(paths);
  if (!db) return tl::unexpected(std::move(db.error()));
  auto stmt = db->prepare("SELECT COUNT(1) FROM alphas");
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  // Only a failed step is tested, since COUNT without GROUP BY yields one row even for an empty
  // table.
  if (!row) return tl::unexpected(std::move(row.error()));
  auto count = stmt->int64(0);
  if (!count) return tl::unexpected(std::move(count.error()));
  return *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}

}  // namespace signalyard::app_service::alphas
