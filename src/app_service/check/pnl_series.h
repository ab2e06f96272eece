// Daily PnL series of alphas, as the qualified-alpha check compares them: the series, one row
// of the platform's PnL recordset, the stored row form, and the error of one PnL fetch.
//
//   PnlRecordRow parsed = parse_pnl_record_row(std::move(row));  // date text and value
//   AlphaPnlSeries series = pnl_series_from_pairs({{pnl_day(date), 1.5}, ...});
//   auto rows = pnl_series_to_rows(series);  // [{"2024-01-02", 1.5}, ...]
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "wqb/client/alpha_pnl.h"

namespace signalyard::app_service::alphas {

// A calendar date as the series keeps it: days since 1970-01-01 (negative before).
using PnlDay = std::int32_t;

PnlDay pnl_day(std::chrono::year_month_day date);
std::chrono::year_month_day pnl_date(PnlDay day);

// One alpha's daily PnL: parallel arrays sorted by date, one value per date. Kept as arrays
// (not a node map) so that two series can be correlated by one merge walk over their dates.
struct AlphaPnlSeries {
  std::vector<PnlDay> days;    // strictly ascending
  std::vector<double> values;  // values[i] is the PnL of days[i]

  std::size_t size() const { return days.size(); }
  bool empty() const { return days.empty(); }
  // The value of a date, or none.
  std::optional<double> find(std::chrono::year_month_day date) const;
  // Sets the value of `day`: appended after the last date, or replacing the last date's
  // value when equal. REQUIRES: empty() or day >= days.back().
  void set_last(PnlDay day, double value);

  friend bool operator==(const AlphaPnlSeries&, const AlphaPnlSeries&) = default;
};

// A series from (date, value) pairs in any order; of pairs with equal dates the later one
// in the list wins.
AlphaPnlSeries pnl_series_from_pairs(std::vector<std::pair<PnlDay, double>> pairs);

// One row of the platform's PnL recordset (read in wqb/client/alpha_pnl.h).
using wqb::client::parse_pnl_record_row;
using wqb::client::PnlRecordRow;

// "%Y-%m-%d": at least four year digits (zero-padded), a leading "+" above 9999.
std::string format_pnl_date(std::chrono::year_month_day date);

// Reads a whole text written as "%Y-%m-%d": a year of one to four digits (or a sign and one
// to five digits, as format_pnl_date writes years outside 0..9999), "-", a month of one or two
// digits, "-", a day of one or two digits, and nothing else; the date must exist. Error
// (kInvalidInput): "invalid date `{text}`: expected YYYY-MM-DD".
common::Result<std::chrono::year_month_day> parse_pnl_date(std::string_view text);

// One day of a series as the cache stores it.
struct PnlSeriesRow {
  std::string date;  // "%Y-%m-%d" as format_pnl_date writes it
  double value = 0;

  friend bool operator==(const PnlSeriesRow&, const PnlSeriesRow&) = default;
};

// The series as rows in ascending date order; values unchanged.
std::vector<PnlSeriesRow> pnl_series_to_rows(const AlphaPnlSeries& series);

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
  // As a plain error: the carried one (its chain and kind), or for kEmptyBody an error with
  // the fixed text.
  common::Error to_error() const;

 private:
  Kind kind_;
  std::optional<common::Error> error_;
};

}  // namespace signalyard::app_service::alphas
