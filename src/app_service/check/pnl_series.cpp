/*
 * Holds a daily series as two parallel vectors, day numbers and values, and converts it to and
 * from dated pairs and text rows. Lookup relies on the days being strictly ascending, which
 * set_last upholds only when its callers add dates in order. The rest reads and writes the date
 * text and renders a fetch failure as a message, an error or a debug string.
 */
#include "app_service/check/pnl_series.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "wqb/client/alpha_records.h"

namespace signalyard::app_service::alphas {

// Counts days from 1970-01-01, which is 0; 1970-01-02 is 1 and earlier dates are negative, so
// comparing day numbers compares dates.
PnlDay pnl_day(std::chrono::year_month_day date) {
  return static_cast<PnlDay>(std::chrono::sys_days(date).time_since_epoch().count());
}

std::chrono::year_month_day pnl_date(PnlDay day) {
  return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(day)));
}

// A binary search, correct only while days is sorted; the position found there indexes values, so
// both vectors must keep the same length.
std::optional<double> AlphaPnlSeries::find(std::chrono::year_month_day date) const {
  const PnlDay day = pnl_day(date);
  const auto it = std::lower_bound(days.begin(), days.end(), day);
  if (it == days.end() || *it != day) return std::nullopt;
  return values[static_cast<std::size_t>(it - days.begin())];
}

// Looks only at the last day. Adding days 3, 5, 3 would store 3 twice and break the order find
// needs, so callers sort first.
void AlphaPnlSeries::set_last(PnlDay day, double value) {
  if (!days.empty() && days.back() == day) {
    values.back() = value;
    return;
  }
  days.push_back(day);
  values.push_back(value);
}

AlphaPnlSeries pnl_series_from_pairs(std::vector<std::pair<PnlDay, double>> pairs) {
  const auto by_date = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Stored and fetched series come in date order already.
  if (!std::is_sorted(pairs.begin(), pairs.end(), by_date)) {
    // Stability matters for repeated dates: the later pair must stay later so that set_last keeps
    // it. Pairs (5, 1.0) and (5, 2.0) leave day 5 with 2.0.
    std::stable_sort(pairs.begin(), pairs.end(), by_date);
  }
  AlphaPnlSeries series;
  series.days.reserve(pairs.size());
  series.values.reserve(pairs.size());
  for (const auto& [day, value] : pairs) series.set_last(day, value);
  return series;
}

// Years outside four digits carry a sign, which parse_pnl_date needs to accept a fifth digit:
// 12024 becomes "+12024", -5 becomes "-0005" and 33 becomes "0033".
std::string format_pnl_date(std::chrono::year_month_day date) {
  const int year = static_cast<int>(date.year());
  const std::string year_text = year > 9999 ? fmt::format("+{}", year)
                                : year < 0  ? fmt::format("-{:04}", -year)
                                            : fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02}", year_text, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

namespace {

// Digits [pos, pos + n) for n in [min, max], as many as there are; the value and the end.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t min, std::size_t max,
                 int& out) {
  std::size_t end = pos;
  while (end < text.size() && end - pos < max && text[end] >= '0' && text[end] <= '9') ++end;
  // A digit left over after max is an error, not the start of the next field, so "20245" fails as
  // an unsigned year. On failure pos is unchanged.
  if (end - pos < min || (end < text.size() && text[end] >= '0' && text[end] <= '9')) return false;
  out = 0;
  for (std::size_t i = pos; i < end; ++i) out = out * 10 + (text[i] - '0');
  pos = end;
  return true;
}

}  // namespace

common::Result<std::chrono::year_month_day> parse_pnl_date(std::string_view text) {
  auto bad = [&] {
    return common::failf(common::ErrorKind::kInvalidInput, "invalid date `{}`: expected YYYY-MM-DD",
                         text);
  };
  std::size_t pos = 0;
  int sign = 1;
  std::size_t max_year_digits = 4;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? -1 : 1;
    max_year_digits = 5;
    ++pos;
  }
  int y = 0;
  int m = 0;
  int d = 0;
  if (!read_digits(text, pos, 1, max_year_digits, y)) return bad();
  // The length test comes first so that text ending after the year is rejected without reading
  // past its end.
  if (pos >= text.size() || text[pos++] != '-') return bad();
  if (!read_digits(text, pos, 1, 2, m)) return bad();
  if (pos >= text.size() || text[pos++] != '-') return bad();
  if (!read_digits(text, pos, 1, 2, d)) return bad();
  // Rejects anything after the day, such as a time part.
  if (pos != text.size()) return bad();
  const std::chrono::year_month_day date{std::chrono::year(sign * y),
                                         std::chrono::month(static_cast<unsigned>(m)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  // The digit checks accept "2024-1-5" but also month 13 or 2023-02-29; this calendar test rejects
  // the latter two.
  if (!date.ok()) return bad();
  return date;
}

std::vector<PnlSeriesRow> pnl_series_to_rows(const AlphaPnlSeries& series) {
  std::vector<PnlSeriesRow> rows;
  rows.reserve(series.size());
  for (std::size_t i = 0; i < series.size(); ++i) {
    rows.push_back(PnlSeriesRow{format_pnl_date(pnl_date(series.days[i])), series.values[i]});
  }
  return rows;
}

std::string PnlFetchError::text() const {
  if (kind_ == Kind::kEmptyBody || !error_) return "alpha pnl response body is empty";
  return error_->message();
}

// Returns a copy, leaving this object intact for later calls.
common::Error PnlFetchError::to_error() const {
  if (kind_ == Kind::kEmptyBody || !error_) return common::Error(text());
  return *error_;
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
  // The chain is tested for emptiness because back() below needs at least one entry.
  if (kind_ == Kind::kEmptyBody || !error_ || error_->chain().empty()) return std::nullopt;
  return error_->chain().back();
}

}  // namespace signalyard::app_service::alphas
