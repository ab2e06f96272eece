// The field descriptions of two BRAIN actions, asked for with OPTIONS: listing a user's alphas
// (OPTIONS /users/{user_id}/alphas, action GET) and creating a simulation (OPTIONS
// /simulations, action POST). Both answers share one recursive field record and one result
// layout; they differ in the action key, the Accept version and the key of a field's type.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json/record.h"

namespace signalyard::wqb::session {
struct BrainClientContext;
}

namespace signalyard::wqb::client {

namespace json = common::json;

// The simulation client asks for this version of the simulation options.
inline constexpr std::string_view kSimulationOptionsAccept = "application/json;version=3.0";
inline constexpr std::string_view kSimulationOptionsLabel = "OPTIONS /simulations";

// One field of an action. `children` hold fields of the same kind, to any depth the JSON
// reader admits; a field map is ordered by the names' bytes and a repeated name keeps the
// later record. `choices` is any JSON value, kept as read.
struct ActionFieldDto {
  std::string type;
  bool required = false;
  bool read_only = false;
  std::string label;
  std::optional<nlohmann::json> choices;
  std::optional<std::map<std::string, ActionFieldDto>> children;
};
inline auto json_record(json::Tag<ActionFieldDto>) {
  using R = ActionFieldDto;
  return json::record<R>(
      "ActionFieldDto", json::field("type", &R::type), json::field("required", &R::required),
      json::field("readOnly", &R::read_only), json::field("label", &R::label),
      json::field("choices", &R::choices), json::field("children", &R::children));
}

using ActionFieldMap = std::map<std::string, ActionFieldDto>;
using AlphaActionFieldDto = ActionFieldDto;
using SimulationOptionFieldDto = ActionFieldDto;

// OPTIONS /users/{user_id}/alphas: the fields of action "GET" (the key exactly).
struct AlphaActionMapDto {
  ActionFieldMap get;
};
inline auto json_record(json::Tag<AlphaActionMapDto>) {
  using R = AlphaActionMapDto;
  return json::record<R>("AlphaActionMapDto", json::field("GET", &R::get));
}
struct AlphaListOptionsResponseDto {
  AlphaActionMapDto actions;
};
inline auto json_record(json::Tag<AlphaListOptionsResponseDto>) {
  using R = AlphaListOptionsResponseDto;
  return json::record<R>("AlphaListOptionsResponseDto", json::field("actions", &R::actions));
}

// OPTIONS /simulations: the fields of action "POST" (the key exactly).
struct SimulationOptionsActionMapDto {
  ActionFieldMap post;
};
inline auto json_record(json::Tag<SimulationOptionsActionMapDto>) {
  using R = SimulationOptionsActionMapDto;
  return json::record<R>("SimulationOptionsActionMapDto", json::field("POST", &R::post));
}
struct SimulationOptionsResponseDto {
  SimulationOptionsActionMapDto actions;
};
inline auto json_record(json::Tag<SimulationOptionsResponseDto>) {
  using R = SimulationOptionsResponseDto;
  return json::record<R>("SimulationOptionsResponseDto", json::field("actions", &R::actions));
}

// {"actions":{"GET":{name:field,...}}}: every field with "type", "required", "readOnly",
// "label", "choices", "children" in this order (absent values null).
nlohmann::ordered_json write_alpha_list_options(const AlphaListOptionsResponseDto& response);
// {"actions":{"POST":{...}}}: as above with "fieldType" in place of "type", at every depth.
nlohmann::ordered_json write_simulation_options(const SimulationOptionsResponseDto& response);

// "/users/{segment}/alphas" with the id percent-encoded as one segment; an empty id is an
// error.
common::Result<std::string> alpha_list_options_path(std::string_view user_id);
// "OPTIONS /users/{user_id}/alphas" with the id as given.
std::string alpha_list_options_label(std::string_view user_id);

// OPTIONS requests on a URL, with Accept set to the given version (replacing the client's).
common::HttpRequest build_alpha_list_options_request(std::string url, std::string_view accept);
common::HttpRequest build_simulation_options_request(std::string url);

// The whole call for the given user id, or the session user's own when none is given.
// Errors: the session's texts, "failed to call {label}", "failed to read {label} response
// body", "{label} returned error status" and "failed to parse {label} response".
common::Result<nlohmann::ordered_json> fetch_alpha_list_options(
    const session::BrainClientContext& context, const std::optional<std::string>& user_id);
common::Result<nlohmann::ordered_json> fetch_simulation_options(
    const session::BrainClientContext& context);

}  // namespace signalyard::wqb::client
