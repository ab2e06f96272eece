/*
 * Stores each alpha's PnL rows as one JSON text in SQLite and reads them back. Writing refuses
 * non-finite values, builds the text with series_json and upserts it. Reading goes through
 * visit_cached_pnl_series, which tries a strict hand-written parser for the form the writer makes
 * and falls back to the general JSON reader for other texts; read_cached_pnl_series is that visit
 * with a visitor that collects copies. The two parsers must agree on values, so a change to the
 * written form or to number handling has to keep them in step.
 */
#include "app_service/check/pnl_cache.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "storage/database.h"
#include "storage/sqlite.h"

namespace signalyard::app_service::alphas {

namespace {

constexpr const char* kReadSql =
    "SELECT series_json FROM alpha_pnl_series_cache WHERE alpha_id = ?1";
// The conflict clause needs alpha_id to be unique in the table. It updates the existing row in
// place, so repeating the same write, as a retry does, leaves one row.
constexpr const char* kUpsertSql =
    "INSERT INTO alpha_pnl_series_cache (alpha_id, series_json, processed_at) "
    "VALUES (?1, ?2, ?3) "
    "ON CONFLICT(alpha_id) DO UPDATE SET series_json = excluded.series_json, "
    "processed_at = excluded.processed_at";

}  // namespace

std::string series_json(const std::vector<PnlSeriesRow>& rows) {
  std::string out;
  // A row such as ["2024-01-02",2.0] with its comma takes 19 bytes, so 28 leaves room for values
  // of up to 12 characters; the 2 is for the outer brackets. Longer rows merely make the string
  // grow.
  out.reserve(rows.size() * 28 + 2);
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    // A date holding a quote or backslash is escaped here, and the plain parser then leaves that
    // text to the JSON reader.
    common::json::append_quoted(out, rows[i].date);
    out += ',';
    out += common::json::format_float(rows[i].value);
    out += ']';
  }
  out += ']';
  return out;
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A JSON number at `at` (moved past it), valued as the JSON reader values it: an integer
// within 64 bits through its integer (so "-0" is +0), anything else the nearest double. None
// for text that is not a number or one out of range (the full reader then decides).
std::optional<double> plain_number(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  // Moves past a run of digits and tells whether there was at least one, which rejects "-", "1."
  // and "1e".
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return at > from;
  };
  const bool negative = at < text.size() && text[at] == '-';
  if (negative) ++at;
  const std::size_t integer_start = at;
  // JSON allows no leading zero: "0" and "0.5" pass, "01" does not. A leading "+" fails as well,
  // because no digit is found.
  if (!digits() || (text[integer_start] == '0' && at - integer_start > 1)) return std::nullopt;
  const std::size_t integer_end = at;
  bool integral = true;
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (!digits()) return std::nullopt;
    integral = false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) return std::nullopt;
    integral = false;
  }
  // Integers are parsed without their sign, so the whole unsigned 64-bit range is available to
  // positive ones and the sign is applied afterwards.
  if (integral) {
    std::uint64_t magnitude = 0;
    const auto res =
        std::from_chars(text.data() + integer_start, text.data() + integer_end, magnitude);
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // of INT64_MIN
    if (res.ec == std::errc() && !negative) return static_cast<double>(magnitude);
    if (res.ec == std::errc() && magnitude < kMinMagnitude) {
      return static_cast<double>(-static_cast<std::int64_t>(magnitude));
    }
    // 2^63 has no positive int64 counterpart to negate, so this one magnitude maps straight to the
    // minimum.
    if (res.ec == std::errc() && magnitude == kMinMagnitude) {
      return static_cast<double>(std::numeric_limits<std::int64_t>::min());
    }
  }
  // Reached by fractions, exponents and integers too large for the branches above, such as 2^64 or
  // -2^63 - 1. Parsing restarts at `start` to include the sign.
  double value = 0;
  const auto res = std::from_chars(text.data() + start, text.data() + at, value);
  if (res.ec != std::errc() || res.ptr != text.data() + at) return std::nullopt;
  return value;
}

// The stored text as the writer makes it (dates of printable ASCII without escapes, plain
// numbers), with JSON white space anywhere between tokens, read straight into (date, value)
// pairs, the dates as views into `text`. None for any other text, which the JSON reader then
// reads or rejects with its own message: what this accepts, the reader accepts with the same
// values.
std::optional<std::vector<std::pair<std::string_view, double>>> parse_plain_series_json(
    std::string_view text) {
  std::size_t at = 0;
  // White space is skipped even when the character does not match, so a failed call can be
  // followed by a try for another character at the same place.
  const auto next = [&](char c) {
    while (at < text.size() && is_json_space(text[at])) ++at;
    if (at == text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  std::vector<std::pair<std::string_view, double>> rows;
  if (!next('[')) return std::nullopt;
  if (!next(']')) {
    // About 30 bytes a row as written.
    rows.reserve(text.size() / 28 + 1);
    // Each comma demands another full row, so a trailing one, as in [["2024-01-02",2.0],], fails
    // at the next opening bracket.
    do {
      if (!next('[') || !next('"')) return std::nullopt;
      const std::size_t date_start = at;
      while (at < text.size() && text[at] != '"') {
        const auto c = static_cast<unsigned char>(text[at]);
        // The date is returned as a view of the raw bytes, so an escape cannot be decoded here;
        // control and non-ASCII bytes are left to the JSON reader too.
        if (c < 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
        ++at;
      }
      if (at == text.size()) return std::nullopt;
      const std::string_view date = text.substr(date_start, at - date_start);
      ++at;
      if (!next(',')) return std::nullopt;
      while (at < text.size() && is_json_space(text[at])) ++at;
      const std::optional<double> value = plain_number(text, at);
      if (!value || !next(']')) return std::nullopt;
      rows.emplace_back(date, *value);
    } while (next(','));
    if (!next(']')) return std::nullopt;
  }
  while (at < text.size() && is_json_space(text[at])) ++at;
  // Text after the closing bracket disqualifies the whole input.
  if (at != text.size()) return std::nullopt;
  return rows;
}

// The rows through the JSON reader, for texts not in the written form.
common::Result<std::vector<PnlSeriesRow>> parse_series_json_value(std::string_view text) {
  auto value = common::json::parse_value(text);
  if (!value) return tl::unexpected(std::move(value.error()));
  if (!value->is_array()) return tl::unexpected(common::json::invalid_type(*value, "a sequence"));
  std::vector<PnlSeriesRow> rows;
  rows.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    nlohmann::json& element = (*value)[i];
    // The reader's messages, with the place of the bad element in front.
    const auto bad = [&](std::string_view where, const common::Error& e) {
      // `where` names the part within the row: a bad value in the third row starts with "[2][1]:
      // ", a wrong length there with "[2]: ".
      return common::failf(common::ErrorKind::kInvalidInput, "[{}]{}: {}", i, where, e.message());
    };
    if (!element.is_array())
      return bad("", common::json::invalid_type(element, "a [date, value] pair"));
    if (element.size() != 2) {
      return bad(
          "", common::Error(fmt::format("invalid length {}, expected 2 elements", element.size())));
    }
    if (!element[0].is_string())
      return bad("[0]", common::json::invalid_type(element[0], "a string"));
    if (!element[1].is_number()) return bad("[1]", common::json::invalid_type(element[1], "f64"));
    // The date string is moved out of the parsed tree, which is discarded on return. An integer
    // value becomes a double here.
    rows.push_back(
        PnlSeriesRow{std::move(element[0].get_ref<std::string&>()), element[1].get<double>()});
  }
  return rows;
}

}  // namespace

common::Result<bool> visit_cached_pnl_series(storage::WorkspaceAccess workspace,
                                             const std::string& alpha_id,
                                             const PnlSeriesRowVisitor& visit) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(std::move(db.error()));
  auto stmt = (*db)->prepare(kReadSql);
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(alpha_id); !bound) return tl::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(std::move(row.error()));
  if (!*row) return false;
  // The plain rows' dates point into this text, so the statement must stay on its row until the
  // last visit is done. A visitor that keeps a date has to copy it.
  auto text = stmt->text_view(0);
  if (!text) return tl::unexpected(std::move(text.error()));
  if (auto plain = parse_plain_series_json(*text)) {
    for (const auto& [date, value] : *plain) {
      // Rows before the failing one have already been visited, so a visitor that gathers data may
      // hold a partial series.
      if (auto st = visit(date, value); !st) return tl::unexpected(std::move(st.error()));
    }
    return true;
  }
  auto rows = parse_series_json_value(*text);
  if (!rows) return tl::unexpected(std::move(rows.error()));
  for (const PnlSeriesRow& r : *rows) {
    if (auto st = visit(r.date, r.value); !st) return tl::unexpected(std::move(st.error()));
  }
  return true;
}

common::Result<std::optional<std::vector<PnlSeriesRow>>> read_cached_pnl_series(
    storage::WorkspaceAccess workspace, const std::string& alpha_id) {
  std::vector<PnlSeriesRow> rows;
  auto found = visit_cached_pnl_series(std::move(workspace), alpha_id,
                                       [&](std::string_view date, double value) {
                                         // The view does not outlive the visit, hence the copy.
                                         // This visitor cannot fail, so an error below comes from
                                         // the read itself.
                                         rows.push_back(PnlSeriesRow{std::string(date), value});
                                         return common::Status();
                                       });
  if (!found) return tl::unexpected(std::move(found.error()));
  // No row gives an empty optional, while a stored "[]" gives an optional holding an empty vector;
  // callers can tell the two apart.
  if (!*found) return std::optional<std::vector<PnlSeriesRow>>();
  return std::optional<std::vector<PnlSeriesRow>>(std::move(rows));
}

common::Status write_cached_pnl_series(storage::WorkspaceAccess workspace,
                                       const std::string& alpha_id,
                                       const std::vector<PnlSeriesRow>& rows,
                                       const common::Clock& clock) {
  // JSON has no form for NaN or infinity, so the first such value fails the whole write and
  // nothing is stored.
  for (const PnlSeriesRow& row : rows) {
    if (!std::isfinite(row.value)) {
      return common::failf(common::ErrorKind::kInvalidInput,
                           "cannot cache a non-finite pnl value for {} on {}", alpha_id, row.date);
    }
  }
  const std::string json = series_json(rows);
  auto db = workspace.connection();
  if (!db) return tl::unexpected(std::move(db.error()));
  const std::string processed_at = common::now_rfc3339(clock);
  auto stmt = (*db)->prepare(kUpsertSql);
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(alpha_id, json, processed_at); !bound) {
    return tl::unexpected(bound.error());
  }
  return stmt->run();
}

}  // namespace signalyard::app_service::alphas
