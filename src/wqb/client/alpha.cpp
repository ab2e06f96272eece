/*
 * Reads one alpha or changes its metadata over HTTP, through fetch_alpha and call_alpha_endpoint.
 * Both hand alpha_call a small request builder, and alpha_call does the rest in a fixed order:
 * label, URL, request, session call, answer. The label comes first because the URL error, the
 * session call and the reading of the answer all take it. Building a request and reading an answer
 * are also separate functions that need no session, so a caller can use them without sending
 * anything.
 */
#include "wqb/client/alpha.h"

#include <utility>

#include "common/http_status.h"
#include "common/url.h"
#include "wqb/session/client.h"

namespace signalyard::wqb::client {

namespace {

struct PatchRegular {
  std::string description;
};

inline auto json_record(json::Tag<PatchRegular>) {
  return json::record<PatchRegular>("PatchRegular",
                                    json::field("description", &PatchRegular::description));
}

struct PatchBody {
  std::optional<std::string> category;
  std::optional<PatchRegular> regular;
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::vector<std::string>> tags;
};

inline auto json_record(json::Tag<PatchBody>) {
  using R = PatchBody;
  // The field order is the member order in the body. Only category lacks omit_if_none, so an
  // update with just the name "x" gives {"category":null,"name":"x"}.
  return json::record<R>("PatchBody", json::field("category", &R::category),
                         json::field("regular", &R::regular).omit_if_none(),
                         json::field("name", &R::name).omit_if_none(),
                         json::field("color", &R::color).omit_if_none(),
                         json::field("tags", &R::tags).omit_if_none());
}

// One call: URL, request (built by `build` from the URL), the calling pattern, the status and
// the alpha in the answer.
template <class Build>
common::Result<BrainAlpha> alpha_call(const session::BrainClientContext& context,
                                      std::string_view method, std::string_view alpha_id,
                                      const Build& build) {
  const std::string label = alpha_call_label(method, alpha_id);
  auto url = alpha_url(context.config.api_base_url, alpha_id);
  if (!url) return common::fail(std::move(url.error()).context("failed to call " + label));
  const common::HttpRequest request = build(std::move(*url));
  auto response = session::call_brain_endpoint(context, label, request);
  // Session errors go on as they are; context added here would change the outermost text that
  // callers show.
  if (!response) return common::fail(std::move(response.error()));
  return read_alpha_answer(response->status, response->body, label);
}

}  // namespace

std::string write_alpha_patch_body(const AlphaMetadataUpdate& update) {
  PatchBody body;
  body.category = update.category;
  // An empty description still counts as present and is sent as an empty string; an absent one
  // leaves out the whole "regular" member.
  if (update.description) body.regular = PatchRegular{*update.description};
  body.name = update.name;
  body.color = update.color;
  body.tags = update.tags;
  return json::write(body);
}

// The id goes in raw, so for "x/submit" the label shows the slash while alpha_url encodes it. The
// result suits messages, not URLs.
std::string alpha_call_label(std::string_view method, std::string_view alpha_id) {
  std::string label(method);
  label += " /alphas/";
  label += alpha_id;
  return label;
}

common::Result<std::string> alpha_url(std::string_view api_base_url, std::string_view alpha_id) {
  if (alpha_id.empty()) return common::fail("empty alpha id");
  auto segment = common::encode_path_segment(alpha_id);
  if (!segment) return common::fail(std::move(segment.error()));
  std::string url(api_base_url);
  // The base is joined as given, so it must come without a trailing slash, or the URL gets two in
  // a row.
  url += "/alphas/";
  url += *segment;
  return url;
}

common::Result<common::HttpRequest> alpha_get_request(std::string_view api_base_url,
                                                      std::string_view alpha_id) {
  auto url = alpha_url(api_base_url, alpha_id);
  if (!url) {
    // Same context text as in alpha_call, so a bad id reads alike on both paths.
    return common::fail(
        std::move(url.error()).context("failed to call " + alpha_call_label("GET", alpha_id)));
  }
  return common::HttpRequest(common::HttpMethod::kGet, std::move(*url));
}

common::Result<BrainAlpha> read_alpha_answer(std::uint16_t status, std::string_view body,
                                             const std::string& label) {
  // The status is tested before the body is looked at, so an error answer with an unreadable body
  // is still reported by its status.
  if (status < 200 || status > 299) {
    return common::fail(common::http_status_error(status, label + " returned error status"));
  }
  auto item = parse_alpha_item(body, label);
  if (!item) return common::fail(std::move(item.error()));
  return convert_alpha_item(std::move(*item));
}

common::HttpRequest build_alpha_patch_request(std::string url, const AlphaMetadataUpdate& update) {
  common::HttpRequest request(common::HttpMethod::kPatch, std::move(url));
  request.set_json_body(write_alpha_patch_body(update));
  return request;
}

common::Result<BrainAlpha> fetch_alpha(const session::BrainClientContext& context,
                                       std::string_view alpha_id, std::stop_token stop) {
  // Unlike alpha_get_request, this request carries the stop token. Capturing by reference works
  // because alpha_call runs the builder before it returns.
  return alpha_call(context, "GET", alpha_id, [&stop](std::string url) {
    common::HttpRequest request(common::HttpMethod::kGet, std::move(url));
    request.set_stop_token(stop);
    return request;
  });
}

common::Result<BrainAlpha> call_alpha_endpoint(const session::BrainClientContext& context,
                                               std::string_view alpha_id,
                                               const AlphaMetadataUpdate& update) {
  return alpha_call(context, "PATCH", alpha_id, [&update](std::string url) {
    return build_alpha_patch_request(std::move(url), update);
  });
}

}  // namespace signalyard::wqb::client
