// The qualification rule: an alpha qualifies when its in-sample Sharpe is at least 1.25, its
// fitness at least 1.0 and its turnover between 1 % and 70 % (both included), and no check
// blocks it. The run loop's verdict, the GREEN colour, the library's "qualified" filter and the
// statistics all apply these numbers; the SQL forms are written from them
// (alphas::qualified_condition_sql). The workspace schema keeps its own copy in the statistics
// index, which the dashboard's statements use only while the two texts agree: the dashboard's
// query-plan test fails when they part.
#pragma once

#include <string>

namespace signalyard::app_service::qualification {

inline constexpr double kMinSharpe = 1.25;
inline constexpr double kMinFitness = 1.0;
inline constexpr double kMinTurnoverPercent = 1.0;
inline constexpr double kMaxTurnoverPercent = 70.0;

// Turnover as a percentage: the platform reports a fraction (at most 1) or, in older records,
// a percentage already.
constexpr double turnover_percent(double turnover) {
  return turnover <= 1.0 ? turnover * 100.0 : turnover;
}

// The numeric part of the rule. Comparisons with NaN are false, so a NaN fails it.
constexpr bool meets_thresholds(double sharpe, double fitness, double turnover_pct) {
  return sharpe >= kMinSharpe && fitness >= kMinFitness && turnover_pct >= kMinTurnoverPercent &&
         turnover_pct <= kMaxTurnoverPercent;
}

// A threshold as an SQL number literal that always shows its decimal point ("1.0", "1.25"),
// as the statistics index spells it.
std::string sql_number(double value);

}  // namespace signalyard::app_service::qualification
