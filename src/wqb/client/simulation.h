// The body of POST /simulations: one expression under one set of settings, with the fixed
// defaults the stage runner starts from, and the request that carries it.
//
// The body goes on the wire exactly as written here (compact, keys in table order, floats in
// their shortest form); values are sent as they are, nothing is trimmed or checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/json/reader.h"
#include "common/json/writer.h"

namespace signalyard::wqb::client {

namespace json = common::json;

inline constexpr std::string_view kSimulationsLabel = "POST /simulations";

struct SimulationSettingsRequestDto {
  std::string instrument_type;
  std::string region;
  std::string universe;
  std::int32_t delay = 0;
  std::int32_t decay = 0;
  std::string neutralization;
  double truncation = 0;
  std::string pasteurization;
  std::string unit_handling;
  std::string nan_handling;
  std::string language;
  bool visualization = false;
  // Left out of the body altogether when absent (never written as null).
  std::optional<std::string> test_period;

  friend bool operator==(const SimulationSettingsRequestDto&,
                         const SimulationSettingsRequestDto&) = default;
};

inline auto json_record(json::Tag<SimulationSettingsRequestDto>) {
  using R = SimulationSettingsRequestDto;
  return json::record<R>(
      "SimulationSettingsRequestDto", json::field("instrumentType", &R::instrument_type),
      json::field("region", &R::region), json::field("universe", &R::universe),
      json::field("delay", &R::delay), json::field("decay", &R::decay),
      json::field("neutralization", &R::neutralization), json::field("truncation", &R::truncation),
      json::field("pasteurization", &R::pasteurization),
      json::field("unitHandling", &R::unit_handling), json::field("nanHandling", &R::nan_handling),
      json::field("language", &R::language), json::field("visualization", &R::visualization),
      json::field("testPeriod", &R::test_period).omit_if_none());
}

struct SimulationRequestDto {
  std::string type;  // the stage runner always sends "REGULAR"
  SimulationSettingsRequestDto settings;
  std::string regular;  // the expression, exactly as stored

  friend bool operator==(const SimulationRequestDto&, const SimulationRequestDto&) = default;
};

inline auto json_record(json::Tag<SimulationRequestDto>) {
  using R = SimulationRequestDto;
  return json::record<R>("SimulationRequestDto", json::field("type", &R::type),
                         json::field("settings", &R::settings),
                         json::field("regular", &R::regular));
}

// EQUITY, USA, TOP3000, delay 1, decay 5, SUBINDUSTRY, truncation 0.08, pasteurization ON,
// unit handling VERIFY, NaN handling ON, FASTEXPR, no visualization, test period P1Y.
SimulationSettingsRequestDto default_simulation_settings();

// The JSON text of the body. The same body always gives the same bytes.
std::string write_simulation_request_json(const SimulationRequestDto& body);

// The API base URL followed directly by "/simulations" (plain concatenation: a base ending in
// "/" gives two slashes).
std::string simulations_url(std::string_view api_base_url);

// POST of the body's JSON to `target_url` with Content-Type application/json; the session's
// client adds its default headers and cookies when it sends it. Build it anew for every
// sending attempt (the first send and the resend after a re-login): the bytes are the same.
// A URL that does not parse makes the send fail.
common::HttpRequest build_simulation_request(std::string target_url,
                                             const SimulationRequestDto& body);

}  // namespace signalyard::wqb::client
