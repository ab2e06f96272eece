// The settings under which BRAIN simulated an alpha, as the platform reports them: the
// `settings` block of every alpha and the optional `settings` of a polled simulation.
//
// The records hold what BRAIN sent: nothing is defaulted, trimmed or checked against the
// platform's option lists. Every field may be missing or null (none). Reading follows the
// strict record rules of common/json/reader.h (object or positional array, exact keys,
// a repeated key is an error in text, whole record or nothing).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/reader.h"
#include "common/json/writer.h"

namespace signalyard::wqb::client {

namespace json = common::json;

// The `settings` block of an alpha: 17 fields. The alpha library writes it back as JSON with
// these keys in this order.
struct AlphaSettingsDto {
  std::optional<std::string> instrument_type;
  std::optional<std::string> region;
  std::optional<std::string> universe;
  std::optional<std::int32_t> delay;
  std::optional<std::int32_t> decay;
  std::optional<std::string> neutralization;
  std::optional<double> truncation;
  std::optional<std::string> pasteurization;
  std::optional<std::string> unit_handling;
  std::optional<std::string> nan_handling;
  std::optional<std::string> max_trade;
  std::optional<std::string> max_position;
  std::optional<std::string> language;
  std::optional<bool> visualization;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> test_period;

  friend bool operator==(const AlphaSettingsDto&, const AlphaSettingsDto&) = default;
};

inline auto json_record(json::Tag<AlphaSettingsDto>) {
  using R = AlphaSettingsDto;
  return json::record<R>(
      "AlphaSettingsDto", json::field("instrumentType", &R::instrument_type),
      json::field("region", &R::region), json::field("universe", &R::universe),
      json::field("delay", &R::delay), json::field("decay", &R::decay),
      json::field("neutralization", &R::neutralization), json::field("truncation", &R::truncation),
      json::field("pasteurization", &R::pasteurization),
      json::field("unitHandling", &R::unit_handling), json::field("nanHandling", &R::nan_handling),
      json::field("maxTrade", &R::max_trade), json::field("maxPosition", &R::max_position),
      json::field("language", &R::language), json::field("visualization", &R::visualization),
      json::field("startDate", &R::start_date), json::field("endDate", &R::end_date),
      json::field("testPeriod", &R::test_period));
}

// The `settings` of a polled simulation: the fields of AlphaSettingsDto without testPeriod
// (16 fields; a `testPeriod` key is skipped like any unknown key).
struct SimulationSettingsResponseDto {
  std::optional<std::string> instrument_type;
  std::optional<std::string> region;
  std::optional<std::string> universe;
  std::optional<std::int32_t> delay;
  std::optional<std::int32_t> decay;
  std::optional<std::string> neutralization;
  std::optional<double> truncation;
  std::optional<std::string> pasteurization;
  std::optional<std::string> unit_handling;
  std::optional<std::string> nan_handling;
  std::optional<std::string> max_trade;
  std::optional<std::string> max_position;
  std::optional<std::string> language;
  std::optional<bool> visualization;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;

  friend bool operator==(const SimulationSettingsResponseDto&,
                         const SimulationSettingsResponseDto&) = default;
};

inline auto json_record(json::Tag<SimulationSettingsResponseDto>) {
  using R = SimulationSettingsResponseDto;
  return json::record<R>(
      "SimulationSettingsResponseDto", json::field("instrumentType", &R::instrument_type),
      json::field("region", &R::region), json::field("universe", &R::universe),
      json::field("delay", &R::delay), json::field("decay", &R::decay),
      json::field("neutralization", &R::neutralization), json::field("truncation", &R::truncation),
      json::field("pasteurization", &R::pasteurization),
      json::field("unitHandling", &R::unit_handling), json::field("nanHandling", &R::nan_handling),
      json::field("maxTrade", &R::max_trade), json::field("maxPosition", &R::max_position),
      json::field("language", &R::language), json::field("visualization", &R::visualization),
      json::field("startDate", &R::start_date), json::field("endDate", &R::end_date));
}

// An alpha's settings from one JSON document (only white space may follow) or from a parsed
// value. Null is an error: an alpha always carries its settings.
common::Result<AlphaSettingsDto> read_alpha_settings_dto(std::string_view text);
common::Result<AlphaSettingsDto> read_alpha_settings_value(const nlohmann::json& value);

// A simulation's settings from one JSON document; null gives none.
common::Result<std::optional<SimulationSettingsResponseDto>> read_simulation_settings_response(
    std::string_view text);

}  // namespace signalyard::wqb::client
