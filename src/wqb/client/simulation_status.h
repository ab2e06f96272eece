// What BRAIN says about one simulation: the answer of GET /simulations/{id}, the error body
// of a rejected POST /simulations, and the snapshot the stage runner works with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "wqb/client/simulation_settings.h"

namespace signalyard::wqb::client {

namespace json = common::json;

// One answer of GET /simulations/{id} for a finished simulation.
struct SimulationDto {
  std::string id;
  std::optional<std::string> type;
  std::optional<std::string> regular;
  std::optional<std::string> status;
  std::optional<std::string> alpha;
  std::optional<std::string> message;
  std::optional<SimulationSettingsResponseDto> settings;

  friend bool operator==(const SimulationDto&, const SimulationDto&) = default;
};

inline auto json_record(json::Tag<SimulationDto>) {
  using R = SimulationDto;
  return json::record<R>("SimulationDto", json::field("id", &R::id), json::field("type", &R::type),
                         json::field("regular", &R::regular), json::field("status", &R::status),
                         json::field("alpha", &R::alpha), json::field("message", &R::message),
                         json::field("settings", &R::settings));
}

// The body of a rejected POST /simulations.
struct SimulationApiErrorDto {
  std::optional<std::string> detail;

  friend bool operator==(const SimulationApiErrorDto&, const SimulationApiErrorDto&) = default;
};

inline auto json_record(json::Tag<SimulationApiErrorDto>) {
  using R = SimulationApiErrorDto;
  return json::record<R>("SimulationApiErrorDto", json::field("detail", &R::detail));
}

// The whole body as one SimulationApiErrorDto (object or one-element array; only white space
// may follow). A body that fails simply has no detail for the caller.
common::Result<SimulationApiErrorDto> read_simulation_api_error(std::string_view body);

// The state of one polled simulation.
struct SimulationSnapshot {
  std::string status;   // "progress", "completed", "warning" or "error"
  double progress = 0;  // 1.0 once finished
  std::string id;
  std::optional<std::string> type;
  std::optional<SimulationSettingsResponseDto> settings;
  std::optional<std::string> regular;
  std::optional<std::string> raw_status;  // the answer's own status text, unchanged
  std::optional<std::string> alpha;
  std::optional<std::string> message;

  friend bool operator==(const SimulationSnapshot&, const SimulationSnapshot&) = default;
};

// True when `status` is present and equals `word` (given in lower case) with ASCII letter
// case ignored: "ERROR" and "Error" are the status "error", "errors" is not.
bool simulation_status_is(const std::optional<std::string>& status, std::string_view word);

// The snapshot of an answer whose status is "error" in any letter case (the caller checks
// that): status "error", progress 1.0, raw_status the answer's status, everything else moved
// over unchanged.
SimulationSnapshot simulation_error_snapshot(SimulationDto simulation);

// "GET /simulations/{id}", the id as given.
std::string simulation_poll_label(std::string_view simulation_id);

// GET {base}/simulations/{id}, the id percent-encoded as one path segment; error "failed to
// call GET /simulations/{id}" over the cause.
common::Result<common::HttpRequest> simulation_poll_request(std::string_view api_base_url,
                                                            std::string_view simulation_id);

// One GET /simulations/{id} body: {"progress": n} while running, else the finished
// simulation. A finished status other than absent, COMPLETE, COMPLETED or WARNING (any case)
// is an error; WARNING is a warning. Error: "failed to parse GET /simulations/{id} response".
common::Result<SimulationSnapshot> read_simulation_poll_answer(std::string_view body,
                                                               std::string_view simulation_id);

}  // namespace signalyard::wqb::client
