// The alpha calls of the BRAIN REST interface: read one alpha (GET /alphas/{id}) and change
// its metadata (PATCH /alphas/{id}). Both go through the BRAIN calling pattern (an authorised
// session, one forced re-login and one resend after a rejected call) and return the alpha as
// the answer reports it.
//
// Errors (the outermost message is the text a caller shows):
// - the session's own texts (no credentials, face check demanded, login refused), unchanged;
// - "failed to call {label}" (no answer, or an empty alpha id: no request is made) and
//   "failed to read {label} response body", with the cause;
// - "{label} returned error status" for a final status outside 2xx (no code, no body);
// - the reading errors of parse_alpha_item.
// {label} is "GET /alphas/{id}" or "PATCH /alphas/{id}" with the id as given. Nothing is
// logged and nothing retried beyond the one resend.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "wqb/client/alpha_item.h"

namespace signalyard::wqb::session {
struct BrainClientContext;
}

namespace signalyard::wqb::client {

// What to change on an alpha; every field may be absent.
struct AlphaMetadataUpdate {
  std::optional<std::string> category;     // always sent, null when absent
  std::optional<std::string> description;  // sent as "regular": {"description": ...}
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::vector<std::string>> tags;  // an empty list is sent as []
};

// The PATCH body: compact JSON with the members "category", "regular", "name", "color",
// "tags" in this order, less the absent ones ("category" is always there, null when absent).
// The same update always gives the same bytes.
std::string write_alpha_patch_body(const AlphaMetadataUpdate& update);

// "GET /alphas/{id}" and "PATCH /alphas/{id}", the id as given.
std::string alpha_call_label(std::string_view method, std::string_view alpha_id);

// {api base}/alphas/{id} with the id percent-encoded as one path segment ("x/submit" and ".."
// cannot reach another path). An empty id is an error.
common::Result<std::string> alpha_url(std::string_view api_base_url, std::string_view alpha_id);

// GET {api base}/alphas/{id} (alpha_url); an empty id is "failed to call GET /alphas/{id}"
// over the cause.
common::Result<common::HttpRequest> alpha_get_request(std::string_view api_base_url,
                                                      std::string_view alpha_id);

// The alpha an answer to GET or PATCH /alphas/{id} gives: "{label} returned error status" with
// the status's kind outside 200 to 299, else the item read and converted.
common::Result<BrainAlpha> read_alpha_answer(std::uint16_t status, std::string_view body,
                                             const std::string& label);

// PATCH of the update's body to `url`, Content-Type application/json; the session's client
// adds its default headers and cookies.
common::HttpRequest build_alpha_patch_request(std::string url, const AlphaMetadataUpdate& update);

// A stop request on `stop` aborts the transfer (long background work passes its task's token).
common::Result<BrainAlpha> fetch_alpha(const session::BrainClientContext& context,
                                       std::string_view alpha_id, std::stop_token stop = {});

// PATCH /alphas/{id} with the update; the result is the alpha as the PATCH answer reports it.
// A resend after a re-login carries the same bytes. The platform may have applied a change
// whose answer could not be read.
common::Result<BrainAlpha> call_alpha_endpoint(const session::BrainClientContext& context,
                                               std::string_view alpha_id,
                                               const AlphaMetadataUpdate& update);

}  // namespace signalyard::wqb::client
