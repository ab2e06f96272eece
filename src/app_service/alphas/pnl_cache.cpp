/*
 * Stores PnL series in the workspace database, one row per alpha, each series as JSON text of the
 * form [[date,value],...]. Writing goes through series_json and reading through parse_series_json,
 * so a change of format has to be made in both, and rows already stored must still parse. Each
 * read or write opens the database for itself and stops at the first step that fails.
 */
#include "app_service/alphas/pnl_cache.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "storage/database.h"
#include "storage/sqlite.h"

namespace signalyard::app_service::alphas {

namespace {

constexpr const char* kReadSql =
    "SELECT series_json FROM alpha_pnl_series_cache WHERE alpha_id = ?1";
// A second write for an alpha replaces its series and time instead of adding a row. The conflict
// clause needs a unique constraint on alpha_id.
constexpr const char* kUpsertSql =
    "INSERT INTO alpha_pnl_series_cache (alpha_id, series_json, processed_at) "
    "VALUES (?1, ?2, ?3) "
    "ON CONFLICT(alpha_id) DO UPDATE SET series_json = excluded.series_json, "
    "processed_at = excluded.processed_at";

}  // namespace

// Rows keep their order, and no rows give "[]". Values are not checked here;
// write_cached_pnl_series turns away non-finite ones first, since JSON has no form for them.
std::string series_json(const std::vector<PnlSeriesRow>& rows) {
  std::string out;
  // Only an estimate: a 10-character date with its quotes, brackets and commas takes 16 of the 28
  // bytes, leaving 12 for the number. Longer rows make the string grow.
  out.reserve(rows.size() * 28 + 2);
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    common::json::append_quoted(out, rows[i].date);
    out += ',';
    out += common::json::format_float(rows[i].value);
    out += ']';
  }
  out += ']';
  return out;
}

// All or nothing: the first bad element fails the whole text, and no partial series is returned.
// An empty array is valid and gives no rows.
common::Result<std::vector<PnlSeriesRow>> parse_series_json(std::string_view text) {
  auto value = common::json::parse_value(text);
  if (!value) return tl::unexpected(std::move(value.error()));
  if (!value->is_array()) return tl::unexpected(common::json::invalid_type(*value, "a sequence"));
  std::vector<PnlSeriesRow> rows;
  rows.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    // Not const, because the date string is moved out of the parsed document once the element has
    // passed its checks.
    nlohmann::json& element = (*value)[i];
    // The reader's messages, with the place of the bad element in front.
    const auto bad = [&](std::string_view where, const common::Error& e) {
      return common::failf(common::ErrorKind::kInvalidInput, "[{}]{}: {}", i, where, e.message());
    };
    if (!element.is_array())
      return bad("", common::json::invalid_type(element, "a [date, value] pair"));
    if (element.size() != 2) {
      return bad(
          "", common::Error(fmt::format("invalid length {}, expected 2 elements", element.size())));
    }
    // A number in place of the third row's date is reported with "[2][0]: " in front.
    if (!element[0].is_string())
      return bad("[0]", common::json::invalid_type(element[0], "a string"));
    // Integers pass too: 3 is read as 3.0.
    if (!element[1].is_number()) return bad("[1]", common::json::invalid_type(element[1], "f64"));
    rows.push_back(
        PnlSeriesRow{std::move(element[0].get_ref<std::string&>()), element[1].get<double>()});
  }
  return rows;
}

common::Result<std::optional<std::vector<PnlSeriesRow>>> read_cached_pnl_series(
    const storage::StoragePaths& storage, const std::string& alpha_id) {
  auto db = storage::open_workspace_database(storage);
  if (!db) return tl::unexpected(std::move(db.error()));
  auto stmt = db->prepare(kReadSql);
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(alpha_id); !bound) return tl::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(std::move(row.error()));
  // No row is a success holding nothing, distinct from a stored "[]", which gives an empty list.
  // load_alpha_pnl_series relies on the difference when it decides whether to remember a failed
  // fetch.
  if (!*row) return std::optional<std::vector<PnlSeriesRow>>();
  auto text = stmt->text(0);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto rows = parse_series_json(*text);
  if (!rows) return tl::unexpected(std::move(rows.error()));
  return std::optional<std::vector<PnlSeriesRow>>(std::move(*rows));
}

common::Status write_cached_pnl_series(const storage::StoragePaths& storage,
                                       const std::string& alpha_id,
                                       const std::vector<PnlSeriesRow>& rows,
                                       const common::Clock& clock) {
  // Runs before the database is opened, so a series with a NaN or an infinity leaves the alpha's
  // existing row untouched.
  for (const PnlSeriesRow& row : rows) {
    if (!std::isfinite(row.value)) {
      return common::failf(common::ErrorKind::kInvalidInput,
                           "cannot cache a non-finite pnl value for {} on {}", alpha_id, row.date);
    }
  }
  const std::string json = series_json(rows);
  auto db = storage::open_workspace_database(storage);
  if (!db) return tl::unexpected(std::move(db.error()));
  const std::string processed_at = common::now_rfc3339(clock);
  auto stmt = db->prepare(kUpsertSql);
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(alpha_id, json, processed_at); !bound) {
    return tl::unexpected(bound.error());
  }
  return stmt->run();
}

}  // namespace signalyard::app_service::alphas
