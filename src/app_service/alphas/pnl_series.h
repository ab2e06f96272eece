// Daily PnL series of alphas, as the qualified-alpha check compares them: the series, one row
// of the platform's PnL recordset, the stored row form, and the error of one PnL fetch.
//
//   AlphaPnlSeries series;
//   for (auto& row : recordset.records) {
//     PnlRecordRow parsed = parse_pnl_record_row(std::move(row));
//     if (parsed.date && parsed.value) ... series[date] = *parsed.value;
//   }
//   auto rows = pnl_series_to_rows(series);  // [("2024-01-02", 1.5), ...]
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace signalyard::app_service::alphas {

// Date -> PnL, in ascending date order; a date inserted again replaces its value.
using AlphaPnlSeries = std::map<std::chrono::year_month_day, double>;

struct PnlRecordRow {
  std::optional<std::string> date;  // the first element when it is a text, unchanged
  std::optional<double> value;      // the second element as a finite number
};

// One recordset row: element 0 a text (copied as it is, not validated), element 1 a JSON
// number or a text holding one decimal literal with no blanks. A value that is not finite
// ("nan", "inf", "1e999") gives none, as does anything else; elements past the second are
// ignored. Never fails.
PnlRecordRow parse_pnl_record_row(std::vector<nlohmann::json> row);

// "%Y-%m-%d": at least four year digits (zero-padded), a leading "+" above 9999.
std::string format_pnl_date(std::chrono::year_month_day date);

// The series as (date text, value) pairs in ascending date order; values unchanged.
std::vector<std::pair<std::string, double>> pnl_series_to_rows(const AlphaPnlSeries& series);

// Why one PnL fetch failed. The text is the outermost message of the carried error (the fixed
// text for kEmptyBody); the cause is the deepest message of its chain.
class PnlFetchError {
 public:
  enum class Kind { kEmptyBody, kRequest, kHttpStatus, kReadBody, kParseJson, kParseRecordset };

  static PnlFetchError empty_body() { return PnlFetchError(Kind::kEmptyBody, std::nullopt); }
  PnlFetchError(Kind kind, std::optional<common::Error> error)
      : kind_(kind), error_(std::move(error)) {}

  Kind kind() const { return kind_; }
  const std::optional<common::Error>& error() const { return error_; }
  std::string text() const;
  // "EmptyBody", or the variant's name and the carried chain in parentheses:
  // "HttpStatus(outer: cause)".
  std::string debug() const;
  std::optional<std::string> cause() const;

 private:
  Kind kind_;
  std::optional<common::Error> error_;
};

}  // namespace signalyard::app_service::alphas
