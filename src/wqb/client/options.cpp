/*
 * Asks BRAIN with OPTIONS which fields an action takes and rewrites the answer as ordered JSON.
 * Both fetches build a request, pass it to call_options, which sends, checks and parses it, and
 * give the typed response to a writer. The writers share one recursive pair of functions and
 * differ in the action name and the key that holds a field's type. The alpha listing also needs a
 * user id, which is settled before the label and the path are built from it.
 */
#include "wqb/client/options.h"

#include <utility>

#include "common/http_status.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/url.h"
#include "wqb/session/client.h"

namespace signalyard::wqb::client {
namespace {

using nlohmann::ordered_json;

// Declared ahead because fields and field maps write each other: a field's children are again a
// map.
ordered_json write_field_map(const ActionFieldMap& fields, std::string_view type_key);

// The assignments fix the key order of the output, since ordered_json keeps insertion order.
// `type_key` is handed down unchanged, so nested fields use the same key as the top level.
ordered_json write_field(const ActionFieldDto& field, std::string_view type_key) {
  ordered_json out = ordered_json::object();
  out[std::string(type_key)] = field.type;
  out["required"] = field.required;
  out["readOnly"] = field.read_only;
  out["label"] = field.label;
  out["choices"] = field.choices ? json::to_value(*field.choices) : ordered_json(nullptr);
  // Absent children become null, while a present but empty map becomes {}, so the two stay
  // distinguishable. The recursion ends at fields without children.
  out["children"] =
      field.children ? write_field_map(*field.children, type_key) : ordered_json(nullptr);
  return out;
}

// Names in the map's (byte-wise) order.
ordered_json write_field_map(const ActionFieldMap& fields, std::string_view type_key) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, field] : fields) out[name] = write_field(field, type_key);
  return out;
}

ordered_json write_actions(std::string_view action, const ActionFieldMap& fields,
                           std::string_view type_key) {
  ordered_json actions = ordered_json::object();
  actions[std::string(action)] = write_field_map(fields, type_key);
  ordered_json out = ordered_json::object();
  out["actions"] = std::move(actions);
  return out;
}

// Sends the request (one forced re-login and resend after a rejection), checks the status and
// reads the body as T.
template <class T>
common::Result<T> call_options(const session::BrainClientContext& context, const std::string& label,
                               const common::HttpRequest& request) {
  auto response = session::call_brain_endpoint(context, label, request);
  if (!response) return tl::unexpected(std::move(response.error()));
  // Checked before reading the body as T, so an error answer is reported by its status and not as
  // a parse failure. The body is left out of the message.
  if (!response->is_success()) {
    return common::fail(
        common::http_status_error(response->status, label + " returned error status"));
  }
  auto parsed = json::read_text<T>(response->body);
  if (!parsed) {
    return common::fail(
        std::move(parsed.error()).context("failed to parse " + label + " response"));
  }
  return std::move(*parsed);
}

}  // namespace

ordered_json write_alpha_list_options(const AlphaListOptionsResponseDto& response) {
  return write_actions("GET", response.actions.get, "type");
}

ordered_json write_simulation_options(const SimulationOptionsResponseDto& response) {
  return write_actions("POST", response.actions.post, "fieldType");
}

common::Result<std::string> alpha_list_options_path(std::string_view user_id) {
  // Encoding keeps an id with a slash or a space inside its one segment: "a b" gives
  // /users/a%20b/alphas.
  auto segment = common::encode_path_segment(user_id);
  if (!segment) return tl::unexpected(segment.error());
  return "/users/" + *segment + "/alphas";
}

// Meant for messages, so the id stays unencoded here; the request's URL takes its path from
// alpha_list_options_path.
std::string alpha_list_options_label(std::string_view user_id) {
  return "OPTIONS /users/" + std::string(user_id) + "/alphas";
}

common::HttpRequest build_alpha_list_options_request(std::string url, std::string_view accept) {
  common::HttpRequest request(common::HttpMethod::kOptions, std::move(url));
  request.set_header("Accept", std::string(accept));
  return request;
}

common::HttpRequest build_simulation_options_request(std::string url) {
  // The shared builder sets nothing specific to alphas; it fixes the OPTIONS method and the Accept
  // header for whatever URL it gets.
  return build_alpha_list_options_request(std::move(url), kSimulationOptionsAccept);
}

common::Result<nlohmann::ordered_json> fetch_alpha_list_options(
    const session::BrainClientContext& context, const std::optional<std::string>& user_id) {
  std::string id;
  // A given id is used even when empty, which then fails in the path step; the session is asked
  // for an id only when the optional holds none.
  if (user_id) {
    id = *user_id;
  } else {
    auto session = session::authorized_brain_session(context);
    if (!session) return tl::unexpected(std::move(session.error()));
    id = (*session)->user_id;
  }
  const std::string label = alpha_list_options_label(id);
  // Built after the label, which its error text needs, and before the OPTIONS request, so an id
  // that cannot be encoded fails without that request being sent.
  auto path = alpha_list_options_path(id);
  if (!path)
    return common::fail(std::move(path.error()).context("failed to build " + label + " request"));
  auto response = call_options<AlphaListOptionsResponseDto>(
      context, label,
      build_alpha_list_options_request(context.config.api_base_url + *path,
                                       context.config.alpha_options_accept));
  if (!response) return tl::unexpected(std::move(response.error()));
  return write_alpha_list_options(*response);
}

common::Result<nlohmann::ordered_json> fetch_simulation_options(
    const session::BrainClientContext& context) {
  // The path is the same for every user, so no session lookup for an id is needed before the call.
  auto response = call_options<SimulationOptionsResponseDto>(
      context, std::string(kSimulationOptionsLabel),
      build_simulation_options_request(context.config.api_base_url + "/simulations"));
  if (!response) return tl::unexpected(std::move(response.error()));
  return write_simulation_options(*response);
}

}  // namespace signalyard::wqb::client
