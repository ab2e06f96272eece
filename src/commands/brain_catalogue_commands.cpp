/*
 * Fetches leaderboard, option and data set information from BRAIN for the page. Each dispatcher
 * entry reads its argument, if it has one, and hands over to a run_ body, which first gets a
 * client context from the workspace guard and fetches only when that succeeded. Failures of the
 * guard or the fetch go through error_text, so a busy database reaches the page as the fixed busy
 * text. Argument failures bypass it and keep their invalid-args rejection.
 */
#include "commands/brain_catalogue_commands.h"

#include <memory>
#include <utility>

#include "app_state/brain_workspace.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "wqb/client/competition.h"
#include "wqb/client/options.h"
#include "wqb/session/client.h"

namespace signalyard::commands {
namespace {

namespace client = wqb::client;
namespace session = wqb::session;
namespace json = common::json;

}  // namespace

// The fetch gives a typed summary, so it goes through the JSON writer here; the two options bodies
// below return what they fetched without one.
Output run_brain_get_challenge_leaderboard(const app_state::AppState& state) {
  auto context = app_state::require_brain_workspace(state);
  if (!context) return error_text(context.error());
  auto summary = client::fetch_challenge_leaderboard(*context);
  if (!summary) return error_text(summary.error());
  return json::to_value(*summary);
}

Output run_brain_get_alpha_list_options(const app_state::AppState& state,
                                        const std::optional<std::string>& user_id) {
  auto context = app_state::require_brain_workspace(state);
  if (!context) return error_text(context.error());
  auto options = client::fetch_alpha_list_options(*context, user_id);
  if (!options) return error_text(options.error());
  return std::move(*options);
}

Output run_brain_get_simulation_options(const app_state::AppState& state) {
  auto context = app_state::require_brain_workspace(state);
  if (!context) return error_text(context.error());
  auto options = client::fetch_simulation_options(*context);
  if (!options) return error_text(options.error());
  return std::move(*options);
}

Output run_brain_get_data_sets(const app_state::AppState& state,
                               const client::DataSetQuery& query) {
  auto context = app_state::require_brain_workspace(state);
  if (!context) return error_text(context.error());
  auto data_sets = client::fetch_data_sets(*context, query);
  if (!data_sets) return error_text(data_sets.error());
  return json::to_value(*data_sets);
}

Output brain_get_challenge_leaderboard(CommandCall& call) {
  return run_brain_get_challenge_leaderboard(call.state());
}

Output brain_get_alpha_list_options(CommandCall& call) {
  std::optional<std::string> user_id;
  // The key is looked up first because call.arg rejects a missing key, while userId may be left
  // out. Without the key, user_id stays nullopt, the same as for an explicit null.
  if (call.args().is_object() && call.args().contains("userId")) {
    auto read = call.arg<std::optional<std::string>>("userId", [](const nlohmann::json& value) {
      return json::read_value<std::optional<std::string>>(value);
    });
    if (!read) return tl::unexpected(read.error());
    user_id = std::move(*read);
  }
  return run_brain_get_alpha_list_options(call.state(), user_id);
}

Output brain_get_simulation_options(CommandCall& call) {
  return run_brain_get_simulation_options(call.state());
}

Output brain_get_data_sets(CommandCall& call) {
  // The lambda's error message becomes the reason of the rejection: for {"query": []} the page
  // gets a text that starts with "invalid args `query` for command" and ends with the invalid-type
  // message.
  auto query = call.arg<client::DataSetQuery>(
      "query", [](const nlohmann::json& value) -> common::Result<client::DataSetQuery> {
        // Read by key only: the page sends an object.
        if (!value.is_object())
          return tl::unexpected(json::invalid_type(value, "struct DataSetQuery"));
        return json::read_value<client::DataSetQuery>(value);
      });
  if (!query) return tl::unexpected(query.error());
  return run_brain_get_data_sets(call.state(), *query);
}

// Task mode keeps the BRAIN requests off the main thread, on which a Sync command would run.
std::vector<Command> brain_catalogue_commands() {
  return {
      {"brain_get_alpha_list_options", Mode::Task, brain_get_alpha_list_options},
      {"brain_get_simulation_options", Mode::Task, brain_get_simulation_options},
      {"brain_get_data_sets", Mode::Task, brain_get_data_sets},
      {"brain_get_challenge_leaderboard", Mode::Task, brain_get_challenge_leaderboard},
  };
}

}  // namespace signalyard::commands
