// The BRAIN client core: what every BRAIN call goes through.
//
// An endpoint call:
//   auto context = app_state::require_brain_workspace(state);  // commands: the guard first
//   if (!context) return fail(context.error());                // its message is the text
//   common::HttpRequest request(common::HttpMethod::kGet, context->config.api_base_url + path);
//   auto response = call_brain_endpoint(*context, "GET /alphas/x", request);
//   if (!response) return fail(response.error());
//   if (!response->is_success()) {
//     return fail(common::http_status_error(response->status, "GET /alphas/x returned error
//     status"));
//   }
//
// call_brain_endpoint obtains an authorised session (re-logging in when the held one has
// expired, one re-login at a time), sends, and when the platform rejects the call (401, or
// 403 with one of the authentication phrases) forces one re-login and sends once more; the
// second answer is final.
//
// Error kinds (common::ErrorKind), kept through every context() layer: the HTTP client's
// (transport, time-out, aborted, invalid input); kFaceCheck while a face check is pending;
// kRejected for missing credentials or a refused password; the status's kind for a failed
// login (429, 5xx). A final status outside 2xx is judged by the endpoint through
// common::http_status_error, so 401 twice is kRejected, 429 kRateLimited, 503 kServerError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "common/http_status.h"
#include "wqb/session/config.h"
#include "wqb/session/manager.h"

namespace signalyard::wqb::session {

// What a BRAIN call needs: a copy of the client defaults and the one session holder.
struct BrainClientContext {
  BrainApiConfig config;
  std::shared_ptr<BrainSessionManager> session_manager;
};

// The answer of one request; the caller judges the status.
struct BrainResponse {
  std::uint16_t status = 0;
  common::HttpHeaders headers;
  // The whole body as UTF-8, invalid sequences replaced by U+FFFD.
  std::string body;

  bool is_success() const { return status >= 200 && status <= 299; }
  bool is_rate_limited() const {
    return common::error_kind_of_http_status(status) == common::ErrorKind::kRateLimited;
  }
};

// The held session when it may be used, else a re-login (not forced). The error's message is
// the text for the caller.
common::Result<std::shared_ptr<const BrainSession>> authorized_brain_session(
    const BrainClientContext& context);

// One re-login at a time. Not forced: a session that became usable while this call waited
// is returned without logging in. While a face check is pending no password login starts;
// the face-check text is returned at once. Writes nothing to disk.
common::Result<std::shared_ptr<const BrainSession>> refresh_brain_session(
    const BrainClientContext& context, bool force);

// The re-login after the platform rejected a call made with `refused`: one re-login at a time,
// and only when `refused` is still the installed session; a caller whose rejected session was
// already replaced takes the new one without logging in again (several tasks rejected at once
// cause one login).
common::Result<std::shared_ptr<const BrainSession>> refresh_rejected_brain_session(
    const BrainClientContext& context, const std::shared_ptr<const BrainSession>& refused);

// Sends the request on the session's client. Errors: "failed to call {label}" and "failed to
// read {label} response body", each with the cause.
common::Result<BrainResponse> send_brain_request(const BrainSession& session,
                                                 common::HttpRequest request,
                                                 std::string_view label);

// 401, or 403 whose body holds "不正确的身份认证信息", "authentication credentials" or
// "Authentication credentials" (case-sensitive).
bool is_brain_rejection(std::uint16_t status, std::string_view body);

// The calling pattern of every BRAIN endpoint (see the top of this file).
common::Result<BrainResponse> call_brain_endpoint(const BrainClientContext& context,
                                                  std::string_view label,
                                                  const common::HttpRequest& request);

}  // namespace signalyard::wqb::session
