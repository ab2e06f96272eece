/*
 * Converts PnL data between its forms: loosely typed record cells into a date and an optional
 * finite value, and a series into rows of date text and number. It also words a fetch error as a
 * message, a debug form and a cause.
 */
#include "app_service/alphas/pnl_series.h"

#include <fmt/format.h>

#include <cmath>

#include "wqb/client/alpha_records.h"

namespace signalyard::app_service::alphas {

namespace {

// Keeps NaN and infinities out of parsed rows, so they count as a missing value.
std::optional<double> finite(std::optional<double> value) {
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

}  // namespace

// Never rejects a row: a missing or mistyped cell leaves its field at the default, and a bad date
// does not stop the value from being read.
PnlRecordRow parse_pnl_record_row(std::vector<nlohmann::json> row) {
  PnlRecordRow parsed;
  if (!row.empty() && row[0].is_string()) parsed.date = std::move(row[0].get_ref<std::string&>());
  if (row.size() < 2) return parsed;
  const nlohmann::json& value = row[1];
  if (value.is_number()) {
    parsed.value = finite(value.get<double>());
  } else if (value.is_string()) {
    // Numbers sent as strings are accepted as well, under the same finite rule.
    parsed.value = finite(wqb::client::parse_float_literal(value.get_ref<const std::string&>()));
  }
  return parsed;
}

std::string format_pnl_date(std::chrono::year_month_day date) {
  const int year = static_cast<int>(date.year());
  // Years outside 0 to 9999 carry a sign: 33 gives "0033", -5 gives "-0005" and 12000 gives
  // "+12000".
  const std::string year_text = year > 9999 ? fmt::format("+{}", year)
                                : year < 0  ? fmt::format("-{:04}", -year)
                                            : fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02}", year_text, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::vector<std::pair<std::string, double>> pnl_series_to_rows(const AlphaPnlSeries& series) {
  std::vector<std::pair<std::string, double>> rows;
  rows.reserve(series.size());
  for (const auto& [date, value] : series) rows.emplace_back(format_pnl_date(date), value);
  return rows;
}

std::string PnlFetchError::text() const {
  // A missing inner error is worded like an empty body, which also keeps the dereference below
  // valid.
  if (kind_ == Kind::kEmptyBody || !error_) return "alpha pnl response body is empty";
  return error_->message();
}

std::string PnlFetchError::debug() const {
  // Indexed by the numeric value of Kind, so the names must stay in the enum's order.
  static constexpr const char* kNames[] = {"EmptyBody", "Request",   "HttpStatus",
                                           "ReadBody",  "ParseJson", "ParseRecordset"};
  std::string out = kNames[static_cast<int>(kind_)];
  if (kind_ != Kind::kEmptyBody && error_) out += "(" + error_->full_text() + ")";
  return out;
}

std::optional<std::string> PnlFetchError::cause() const {
  // Tested before back(), which is undefined on an empty chain; an error without a chain has no
  // cause to give.
  if (kind_ == Kind::kEmptyBody || !error_ || error_->chain().empty()) return std::nullopt;
  return error_->chain().back();
}

}  // namespace signalyard::app_service::alphas
