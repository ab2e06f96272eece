// The BRAIN client core: what every BRAIN call goes through.
//
// An endpoint call:
//   auto context = require_brain_workspace(state);             // commands: the guard first
//   if (!context) return fail(context.error());                // its message is the text
//   common::HttpRequest request(common::HttpMethod::kGet, context->config.api_base_url + path);
//   auto response = call_brain_endpoint(*context, "GET /alphas/x", request);
//   if (!response) return fail(response.error());
//   if (!response->is_success()) return fail("GET /alphas/x returned error status");
//
// call_brain_endpoint obtains an authorised session (re-logging in when the held one has
// expired, one re-login at a time), sends, and when the platform rejects the call (401, or
// 403 with one of the authentication phrases) forces one re-login and sends once more; the
// second answer is final.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "wqb/session/config.h"
#include "wqb/session/manager.h"

namespace signalyard::app_state {
struct AppState;
}

namespace signalyard::wqb::session {

inline constexpr const char* kWorkspaceNotReadyText =
    "当前 Brain 工作区还没有准备好，请先重新验证 Brain 账号";
inline constexpr const char* kWorkspaceMismatchText =
    "当前 Brain 工作区和登录账号不一致，请重新验证 Brain 账号";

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
};

BrainClientContext clone_brain_client_context(const app_state::AppState& state);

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

// The guard of the BRAIN commands: an authorised session whose user owns the active
// workspace. Returns the context; the error's message is the text for the page.
common::Result<BrainClientContext> require_brain_workspace(const app_state::AppState& state);

// Byte-wise equality with ASCII letters folded to lower case (nothing else folded).
bool ascii_case_insensitive_equal(std::string_view a, std::string_view b);

}  // namespace signalyard::wqb::session
