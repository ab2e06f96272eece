/*
 * Reads settings records through the shared JSON reader, where the template argument alone selects
 * the field table and, when wrapped in optional, makes null a valid answer.
 */
#include "wqb/client/simulation_settings.h"

namespace signalyard::wqb::client {

common::Result<AlphaSettingsDto> read_alpha_settings_dto(std::string_view text) {
  return json::read_text<AlphaSettingsDto>(text);
}

common::Result<AlphaSettingsDto> read_alpha_settings_value(const nlohmann::json& value) {
  return json::read_value<AlphaSettingsDto>(value);
}

common::Result<std::optional<SimulationSettingsResponseDto>> read_simulation_settings_response(
    std::string_view text) {
  return json::read_text<std::optional<SimulationSettingsResponseDto>>(text);
}

}  // namespace signalyard::wqb::client
