#include "wqb/client/simulation_status.h"

#include <cstddef>
#include <utility>

namespace signalyard::wqb::client {

common::Result<SimulationApiErrorDto> read_simulation_api_error(std::string_view body) {
  return json::read_text<SimulationApiErrorDto>(body);
}

bool simulation_status_is(const std::optional<std::string>& status, std::string_view word) {
  if (!status || status->size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = (*status)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

SimulationSnapshot simulation_error_snapshot(SimulationDto simulation) {
  SimulationSnapshot snapshot;
  snapshot.status = "error";
  snapshot.progress = 1.0;
  snapshot.id = std::move(simulation.id);
  snapshot.type = std::move(simulation.type);
  snapshot.settings = std::move(simulation.settings);
  snapshot.regular = std::move(simulation.regular);
  snapshot.raw_status = std::move(simulation.status);
  snapshot.alpha = std::move(simulation.alpha);
  snapshot.message = std::move(simulation.message);
  return snapshot;
}

}  // namespace signalyard::wqb::client
