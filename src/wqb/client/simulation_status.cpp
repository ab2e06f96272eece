/*
 * Builds the poll request for a simulation and turns its answer into a snapshot. A body with a
 * numeric progress is reported as still running; any other must read as a finished simulation,
 * whose status text then selects completed, warning or error. Finished answers of all three kinds
 * share one field-moving helper. No state is kept between polls.
 */
#include "wqb/client/simulation_status.h"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "common/log.h"
#include "common/url.h"

namespace signalyard::wqb::client {

common::Result<SimulationApiErrorDto> read_simulation_api_error(std::string_view body) {
  return json::read_text<SimulationApiErrorDto>(body);
}

// Only `status` is folded to lower case, so a `word` containing a capital never matches. The size
// check comes first and keeps both indexes in range.
bool simulation_status_is(const std::optional<std::string>& status, std::string_view word) {
  if (!status || status->size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = (*status)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Does not look at the status itself: the poll reader also uses it for unknown statuses and as the
// base of successful snapshots.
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

std::string simulation_poll_label(std::string_view simulation_id) {
  return fmt::format("GET /simulations/{}", simulation_id);
}

common::Result<common::HttpRequest> simulation_poll_request(std::string_view api_base_url,
                                                            std::string_view simulation_id) {
  auto segment = common::encode_path_segment(simulation_id);
  if (!segment) {
    // The label carries the raw id, while the URL below carries the encoded one.
    return common::fail(
        segment.error().context("failed to call " + simulation_poll_label(simulation_id)));
  }
  return common::HttpRequest(common::HttpMethod::kGet,
                             fmt::format("{}/simulations/{}", api_base_url, *segment));
}

common::Result<SimulationSnapshot> read_simulation_poll_answer(std::string_view body,
                                                               std::string_view simulation_id) {
  const auto unreadable = [&] {
    return common::failf("failed to parse GET /simulations/{} response", simulation_id);
  };
  // With exceptions off, malformed text gives a discarded value, which is not an object, so it
  // falls through to the record reader and fails there.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_object()) {
    auto it = value.find("progress");
    // Must come before the record is read, since that skips unknown keys and would lose the
    // progress. The number is passed on without a range check; a non-numeric progress falls
    // through.
    if (it != value.end() && it->is_number()) {
      SimulationSnapshot snapshot;
      snapshot.status = "progress";
      snapshot.progress = it->get<double>();
      return snapshot;
    }
  }
  // Reads the text again instead of reusing `value`, so the reader's strict rules, such as the
  // error on a repeated key, apply.
  auto finished = json::read_text<SimulationDto>(body);
  if (!finished) return unreadable();
  const auto& status = finished->status;
  // `status` refers into `finished`, so all three flags are worked out before the record is moved
  // from below.
  const bool error = simulation_status_is(status, "error");
  const bool warning = simulation_status_is(status, "warning");
  const bool completed = !status || simulation_status_is(status, "complete") ||
                         simulation_status_is(status, "completed");
  if (error || (!warning && !completed)) {
    // A final status the runner does not know (FAILED, UNKNOWN, ...) gives no alpha either:
    // treated as the platform's error rather than awaited for ever.
    return simulation_error_snapshot(std::move(*finished));
  }
  static const auto log = common::logger("signalyard_lib::wqb::client::simulation");
  // The same copy of the answer as the error form, with the status it really has.
  SimulationSnapshot snapshot = simulation_error_snapshot(std::move(*finished));
  snapshot.status = warning ? "warning" : "completed";
  if (!warning) {
    log->info("[sim] GET /simulations 完成: status={}", snapshot.raw_status.value_or("COMPLETED"));
  }
  return snapshot;
}

}  // namespace signalyard::wqb::client
