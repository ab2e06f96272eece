// Data of the qualified-alpha check's tests that needs no program library: daily PnL series
// built to give chosen correlations, their cumulative recordset form, and a platform record of
// an alpha.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace signalyard::testing {

// Day i of the fixture series: 2024-01-01 plus i days.
inline std::string series_date(int i) {
  using namespace std::chrono;
  const year_month_day d{sys_days{year{2024} / 1 / 1} + days{i}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// Two orthogonal centred series of one norm: cos(t)*x + sin(t)*z correlates with x at cos(t),
// so a series can be given the correlation with the base series x that a test wants.
inline double base_x(int i) { return (i % 2 == 0) ? 1.0 : -1.0; }
inline double base_z(int i) { return ((i / 2) % 2 == 0) ? 1.0 : -1.0; }

// (date, daily value) of a series whose correlation with x is `correlation`.
inline std::vector<std::pair<std::string, double>> correlated_days(double correlation,
                                                                   int days = 8) {
  const double s = std::sqrt(1.0 - correlation * correlation);
  std::vector<std::pair<std::string, double>> out;
  for (int i = 0; i < days; ++i) {
    out.emplace_back(series_date(i), correlation * base_x(i) + s * base_z(i));
  }
  return out;
}

// Cumulative records whose daily changes are the given days (one record the day before).
inline std::vector<std::pair<std::string, double>> cumulative(
    const std::vector<std::pair<std::string, double>>& daily) {
  std::vector<std::pair<std::string, double>> out{{series_date(-1), 0.0}};
  double sum = 0;
  for (const auto& [date, value] : daily) out.emplace_back(date, sum += value);
  return out;
}

// The platform's GET /alphas/{id} body: region none for a record without one; a submission
// date makes it a submitted, active alpha.
inline std::string platform_body(const std::string& id, std::optional<std::string> region,
                                 std::optional<std::string> submitted = std::nullopt,
                                 double sharpe = 1.5) {
  nlohmann::ordered_json settings = {
      {"instrumentType", "EQUITY"}, {"universe", "TOP3000"}, {"delay", 1}};
  if (region) settings["region"] = *region;
  nlohmann::ordered_json body = {
      {"id", id},
      {"type", "REGULAR"},
      {"settings", settings},
      {"regular", {{"code", "rank(x_" + id + ")"}}},
      {"dateCreated", "2025-06-01T00:00:00Z"},
      {"dateSubmitted", submitted ? nlohmann::ordered_json(*submitted) : nullptr},
      {"name", "name-" + id},
      {"tags", nlohmann::ordered_json::array()},
      {"classifications", nlohmann::ordered_json::array()},
      {"stage", submitted ? "OS" : "IS"},
      {"status", submitted ? "ACTIVE" : "UNSUBMITTED"},
      {"is", {{"sharpe", sharpe}, {"fitness", 1.2}, {"turnover", 0.2}}},
  };
  return body.dump();
}

}  // namespace signalyard::testing
