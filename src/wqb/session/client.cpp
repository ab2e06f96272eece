/*
 * Gives each BRAIN call a usable session and repeats a call once after a rejection. A call takes
 * the held session if it still passes the validity test, and otherwise goes through a re-login
 * that runs under refresh_lock. The login's result is installed in the shared holder, where other
 * tasks find it. After a rejection, the session that was used is compared with the installed one,
 * so tasks rejected together share one login.
 */
#include "wqb/session/client.h"

#include <utility>

#include "common/log.h"

namespace signalyard::wqb::session {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = common::logger("signalyard_lib::wqb::session::client");
  return logger;
}

}  // namespace

common::Result<std::shared_ptr<const BrainSession>> authorized_brain_session(
    const BrainClientContext& context) {
  if (auto session = current_brain_session(*context.session_manager)) return session;
  return refresh_brain_session(context, false);
}

namespace {

// The login itself; REQUIRES: the caller holds `refresh_lock`.
common::Result<std::shared_ptr<const BrainSession>> relogin_locked(
    const BrainClientContext& context, bool force) {
  // Needs refresh_lock held on entry. The credentials are copied out under state_mutex and the
  // lock is released before login_brain, which locks the same non-recursive mutex itself and waits
  // on the network.
  BrainSessionManager& manager = *context.session_manager;
  std::optional<BrainCredentials> credentials;
  {
    std::lock_guard lock(manager.state_mutex);
    if (manager.state.pending_biometric) {
      // A new password login would replace the login whose face check the user is completing.
      return common::fail(common::ErrorKind::kFaceCheck, kFaceCheckRequiredText);
    }
    credentials = manager.state.credentials;
  }
  if (!credentials) return common::fail(common::ErrorKind::kRejected, kMissingCredentialsText);

  // The force flag changes only this log text; by this point the login happens either way.
  log()->info("[auth] logging in to BRAIN again{}", force ? " after a rejected call" : "");
  auto outcome = login_brain(manager, context.config, *credentials);
  if (!outcome) {
    log()->warn("[auth] automatic BRAIN login failed: {}", outcome.error().message());
    return tl::unexpected(outcome.error());
  }
  // login_brain has already stored the pending login in the holder, so later re-logins stop at the
  // check above without sending the password again.
  if (std::holds_alternative<BiometricRequired>(*outcome)) {
    return common::fail(common::ErrorKind::kFaceCheck, kFaceCheckRequiredText);
  }
  auto session = std::get<std::shared_ptr<const BrainSession>>(std::move(*outcome));
  // login_brain returns the session without installing it; without this step the next caller would
  // find the old session or none and log in again.
  install_brain_session(manager, session);
  return session;
}

}  // namespace

common::Result<std::shared_ptr<const BrainSession>> refresh_brain_session(
    const BrainClientContext& context, bool force) {
  BrainSessionManager& manager = *context.session_manager;
  std::lock_guard refresh(manager.refresh_lock);
  if (!force) {
    // Another task may have logged in while this one waited for the lock.
    if (auto session = current_brain_session(manager)) return session;
  }
  return relogin_locked(context, force);
}

common::Result<std::shared_ptr<const BrainSession>> refresh_rejected_brain_session(
    const BrainClientContext& context, const std::shared_ptr<const BrainSession>& refused) {
  BrainSessionManager& manager = *context.session_manager;
  std::lock_guard refresh(manager.refresh_lock);
  // Another task that was rejected at the same time may have logged in already.
  if (auto session = current_brain_session(manager); session && session != refused) {
    return session;
  }
  return relogin_locked(context, true);
}

common::Result<BrainResponse> send_brain_request(const BrainSession& session,
                                                 common::HttpRequest request,
                                                 std::string_view label) {
  auto response = session.client->send(std::move(request));
  if (!response) {
    return common::fail(response.error().context("failed to call " + std::string(label)));
  }
  auto body = response->text();
  if (!body) {
    return common::fail(
        body.error().context("failed to read " + std::string(label) + " response body"));
  }
  return BrainResponse{response->status(), response->headers(), std::move(*body)};
}

bool is_brain_rejection(std::uint16_t status, std::string_view body) {
  if (status == 401) return true;
  // A 403 without one of the phrases is an ordinary refusal, which goes back to the caller and
  // costs no login.
  if (status != 403) return false;
  for (std::string_view phrase :
       {std::string_view("不正确的身份认证信息"), std::string_view("authentication credentials"),
        std::string_view("Authentication credentials")}) {
    if (body.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

common::Result<BrainResponse> call_brain_endpoint(const BrainClientContext& context,
                                                  std::string_view label,
                                                  const common::HttpRequest& request) {
  auto session = authorized_brain_session(context);
  if (!session) return tl::unexpected(session.error());
  // The request is copied for each send, so the caller's original is intact for the second one.
  // The held shared pointer keeps the session alive even if another task replaces it meanwhile.
  auto response = send_brain_request(**session, request, label);
  // A failed transport or unreadable body is returned as it is; only a received answer can lead to
  // a re-login.
  if (!response || !is_brain_rejection(response->status, response->body)) return response;

  log()->info("[auth] {} was rejected with HTTP {}; logging in again", label, response->status);
  auto refreshed = refresh_rejected_brain_session(context, *session);
  if (!refreshed) return tl::unexpected(refreshed.error());
  session = authorized_brain_session(context);
  if (!session) return tl::unexpected(session.error());
  // There is no loop: a second 401 comes back as a normal response with that status, not as an
  // error.
  return send_brain_request(**session, request, label);
}

}  // namespace signalyard::wqb::session
