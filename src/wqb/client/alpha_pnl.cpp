/*
 * Builds the request for an alpha's PnL record set and reads the answer into rows of a date and a
 * value. parse_pnl_recordset first tries the typed shape, whose rows are arrays; if that fails, it
 * walks the JSON by hand and also accepts rows that are objects. Array rows go through
 * parse_pnl_record_row on both paths, so they read the same. A cell of the wrong type just leaves
 * its field unset, but a row that is neither array nor object fails the whole set.
 */
#include "wqb/client/alpha_pnl.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "common/float_literal.h"
#include "wqb/client/alpha.h"
#include "wqb/client/alpha_records.h"

namespace signalyard::wqb::client {

namespace {

std::string_view kind_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    default:
      return "object";
  }
}

// A number, or a text holding one decimal literal; finite values only.
std::optional<double> value_of(const nlohmann::json& value) {
  std::optional<double> read;
  if (value.is_number()) {
    read = value.get<double>();
  } else if (value.is_string()) {
    read = common::parse_float_literal(value.get_ref<const std::string&>());
  }
  // Text goes through the same test as numbers, so a NaN or an infinity counts as no value and
  // cannot spoil later sums.
  if (read && !std::isfinite(*read)) return std::nullopt;
  return read;
}

// The value of the first key present, or the object's end.
nlohmann::json::const_iterator first_present(const nlohmann::json& object,
                                             std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end()) return it;
  }
  return object.end();
}

}  // namespace

std::string alpha_pnl_label(std::string_view alpha_id) {
  return alpha_call_label("GET", alpha_id) + "/recordsets/pnl";
}

common::Result<common::HttpRequest> alpha_pnl_request(std::string_view api_base_url,
                                                      std::string_view alpha_id) {
  auto url = alpha_url(api_base_url, alpha_id);
  if (!url)
    return common::fail(
        std::move(url.error()).context("failed to call " + alpha_pnl_label(alpha_id)));
  // The suffix is added after alpha_url has encoded the id, so its slashes remain path separators.
  return common::HttpRequest(common::HttpMethod::kGet, *url + "/recordsets/pnl");
}

PnlRecordRow parse_pnl_record_row(std::vector<nlohmann::json> row) {
  PnlRecordRow parsed;
  // Cells go by position: ["d", "1.5", 7] gives date "d" and value 1.5, and the third cell is
  // ignored. An empty row leaves both fields at their defaults.
  if (!row.empty() && row[0].is_string()) parsed.date = std::move(row[0].get_ref<std::string&>());
  if (row.size() < 2) return parsed;
  parsed.value = value_of(row[1]);
  return parsed;
}

common::Result<PnlRecordRow> pnl_record_from_value(nlohmann::json row) {
  if (row.is_array()) {
    return parse_pnl_record_row(std::move(row.get_ref<nlohmann::json::array_t&>()));
  }
  if (!row.is_object()) {
    return common::failf("unsupported pnl record row type: {}", kind_of(row));
  }
  PnlRecordRow record;
  if (auto date = first_present(row, {"date", "Date"}); date != row.end() && date->is_string()) {
    record.date = date->get<std::string>();
  }
  // Presence decides, not type: {"pnl": null, "value": 3} gives no value, because "pnl" is found
  // first and "value" is not consulted.
  if (auto value = first_present(row, {"pnl", "PnL", "value"}); value != row.end()) {
    record.value = value_of(*value);
  }
  return record;
}

common::Result<std::vector<PnlRecordRow>> parse_pnl_recordset(nlohmann::json value) {
  // value is passed without a move because the reading below needs it whole when this one fails.
  if (auto typed = common::json::read_value<AlphaPnlRecordsetResponseDto>(value)) {
    std::vector<PnlRecordRow> records;
    records.reserve(typed->records.size());
    for (auto& row : typed->records) records.push_back(parse_pnl_record_row(std::move(row)));
    return records;
  }
  if (!value.is_object()) return common::fail("pnl response root is not a JSON object");
  // The schema is read only to validate it and the result is dropped. A missing schema is accepted
  // here, an unreadable one fails the set.
  if (auto schema = value.find("schema"); schema != value.end()) {
    auto read = common::json::read_value<AlphaTableSchemaDto>(*schema);
    if (!read) return tl::unexpected(std::move(read.error()));
  }
  auto rows = value.find("records");
  // "results" counts only when "records" is missing; a "records" that is not an array is an error,
  // even with a good "results" beside it.
  if (rows == value.end()) rows = value.find("results");
  if (rows == value.end()) return common::fail("pnl response missing records field");
  if (!rows->is_array()) return common::failf("unsupported pnl records type: {}", kind_of(*rows));
  std::vector<PnlRecordRow> records;
  records.reserve(rows->size());
  for (auto& row : *rows) {
    auto record = pnl_record_from_value(std::move(row));
    // Rows collected so far are discarded, so a caller gets the full set or an error.
    if (!record) return tl::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace signalyard::wqb::client
