/*
 * Turns a simulation request into the POST that submits it. The body is serialized to JSON text
 * first, and that text becomes the request's payload. No function here sends anything or keeps
 * state.
 */
#include "wqb/client/simulation.h"

#include <utility>

namespace signalyard::wqb::client {

// Each field that is always written has to be set here: one left out would still go on the wire,
// as an empty string, 0 or false.
SimulationSettingsRequestDto default_simulation_settings() {
  SimulationSettingsRequestDto settings;
  settings.instrument_type = "EQUITY";
  settings.region = "USA";
  settings.universe = "TOP3000";
  settings.delay = 1;
  settings.decay = 5;
  settings.neutralization = "SUBINDUSTRY";
  settings.truncation = 0.08;
  settings.pasteurization = "ON";
  settings.unit_handling = "VERIFY";
  settings.nan_handling = "ON";
  settings.language = "FASTEXPR";
  settings.visualization = false;
  settings.test_period = "P1Y";
  return settings;
}

std::string write_simulation_request_json(const SimulationRequestDto& body) {
  return json::write(body);
}

std::string simulations_url(std::string_view api_base_url) {
  std::string url(api_base_url);
  url += "/simulations";
  return url;
}

common::HttpRequest build_simulation_request(std::string target_url,
                                             const SimulationRequestDto& body) {
  common::HttpRequest request(common::HttpMethod::kPost, std::move(target_url));
  request.set_json_body(write_simulation_request_json(body));
  return request;
}

}  // namespace signalyard::wqb::client
