/*
 * Signs the user in to the platform: with typed credentials, by finishing a pending face check, or
 * at startup from the held session and then the stored credentials. A successful sign-in activates
 * the workspace of that user id, and each new login also saves its credentials. The face check
 * ties the commands together: a login may answer with a URL, and the completing command picks up
 * the pending login from the session manager. The startup command reports a failed automatic login
 * as a state for the page, not as an error.
 */
#include "commands/brain_auth_commands.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "app_state/brain_workspace.h"
#include "app_state/workspace_activation.h"
#include "common/ascii.h"
#include "common/http_status.h"
#include "common/json/reader.h"
#include "common/log.h"
#include "common/task_runtime.h"
#include "common/unicode.h"
#include "storage/brain_credentials.h"
#include "wqb/session/auth.h"
#include "wqb/session/client.h"
#include "wqb/session/face_check.h"
#include "wqb/session/manager.h"
#include "wqb/session/persistence.h"

namespace signalyard::commands {
namespace {

namespace session = wqb::session;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = common::logger("signalyard_lib::commands::brain_auth");
  return logger;
}

std::string trimmed(const std::string& text) { return std::string(common::trim_white_space(text)); }

// A missing credential store is a failure, not a quiet skip. The two login commands return it to
// the page; the startup command only logs it.
common::Status save_credentials(app_state::AppState& state, const std::string& brain_user_id,
                                const std::string& username, const std::string& password) {
  if (!state.credential_store) {
    return common::failf("failed to save Brain credentials for {}", brain_user_id);
  }
  return storage::save_brain_credentials(state.storage, *state.credential_store, brain_user_id,
                                         username, password);
}

// "authentication", "profile" and "stored_user" of a stored login, after `head`.
Value login_result(Value head, const session::PersistedBrainLogin& login) {
  // Adds to the keys already in `head`: brain_login passes its status, the face check command an
  // empty object.
  head["authentication"] = session::write_brain_authentication_json(login.authentication);
  head["profile"] = session::write_brain_profile_json(login.profile);
  head["stored_user"] = session::write_stored_brain_user_json(login.stored_user);
  return head;
}

// Compares whole names without regard to ASCII case, so "Consultant" matches "consultant" but
// "consultants" does not. An empty list gives false.
bool has_permission(const std::vector<std::string>& permissions, std::string_view name) {
  for (const auto& permission : permissions) {
    if (common::ascii_iequals(permission, name)) return true;
  }
  return false;
}

// The defaults describe a user who is not signed in and has nothing stored; that state is answered
// unchanged when no credentials are found.
struct BootstrapState {
  bool authenticated = false;
  bool auto_logged_in = false;
  bool has_saved_credentials = false;
  std::optional<std::string> user_id;
  bool is_consultant = false;
  bool is_referral = false;
  bool biometric_required = false;
  std::optional<std::string> biometric_url;
};

// The keys are always present: a missing user id or URL becomes null and is not left out.
Value bootstrap_json(const BootstrapState& s) {
  Value out = Value::object();
  out["authenticated"] = s.authenticated;
  out["autoLoggedIn"] = s.auto_logged_in;
  out["hasSavedCredentials"] = s.has_saved_credentials;
  out["userId"] = s.user_id ? Value(*s.user_id) : Value(nullptr);
  out["isConsultant"] = s.is_consultant;
  out["isReferral"] = s.is_referral;
  out["biometricRequired"] = s.biometric_required;
  out["biometricUrl"] = s.biometric_url ? Value(*s.biometric_url) : Value(nullptr);
  return out;
}

// `auto_logged_in` tells the two sources apart: false for a session that was still held, true
// after a login with stored credentials. The face check fields keep their defaults, since a
// signed-in user has none to pass.
BootstrapState signed_in_state(std::string user_id, const std::vector<std::string>& permissions,
                               bool auto_logged_in) {
  BootstrapState s;
  s.authenticated = true;
  s.auto_logged_in = auto_logged_in;
  s.has_saved_credentials = true;
  s.user_id = std::move(user_id);
  s.is_consultant = has_permission(permissions, "consultant");
  s.is_referral = has_permission(permissions, "referral");
  return s;
}

// GET /authentication on the held session (one forced re-login after a rejection).
common::Result<wqb::session::AuthenticationResponseDto> check_session(
    const session::BrainClientContext& context) {
  auto response = session::call_brain_endpoint(
      context, "GET /authentication",
      wqb::session::authentication_request(context.config.api_base_url));
  if (!response) return tl::unexpected(response.error());
  // An error status still arrives as a response, so it needs its own test after the call itself
  // succeeded. The status goes into the error.
  if (!response->is_success()) {
    return common::fail(
        common::http_status_error(response->status, "GET /authentication returned error status"));
  }
  // A success status with an unreadable body counts as a failed check too, because the user id and
  // the permissions come from this record.
  auto record = wqb::session::parse_authentication_response(response->body);
  if (!record) {
    return common::fail(record.error().context("failed to parse GET /authentication response"));
  }
  return record;
}

}  // namespace

common::Result<BrainLoginInput> read_brain_login_input(const nlohmann::json& value) {
  return common::json::read_value<BrainLoginInput>(value);
}

Output run_brain_login(app_state::AppState& state, notifications::NotificationSink& notifications,
                       const BrainLoginInput& input) {
  // The trimmed values serve both the login and the saving, so what is stored is exactly what the
  // platform accepted.
  const std::string username = trimmed(input.username);
  const std::string password = trimmed(input.password);
  const session::BrainClientContext context = app_state::clone_brain_client_context(state);

  auto outcome = session::login_and_persist_brain_user(context, state.storage, username, password);
  if (!outcome) return error_text(outcome.error());
  // A required face check is an answer, not an error. Nothing is saved or activated yet; the page
  // shows the URL and then calls brain_complete_biometric_login.
  if (const auto* biometric = std::get_if<session::BiometricRequired>(&*outcome)) {
    Value out = Value::object();
    out["status"] = "biometricRequired";
    out["biometric_url"] = biometric->biometric_url;
    return out;
  }
  // The face check is ruled out above, so a login must be held here; std::get throws for any other
  // alternative. `user_id` refers into `outcome`, which has to outlive it.
  const auto& login = std::get<session::PersistedBrainLogin>(*outcome);
  const std::string& user_id = login.stored_user.brain_user_id;

  // Saving comes before activation: if it fails, the command ends with an error and the workspace
  // is not activated by this call.
  if (auto saved = save_credentials(state, user_id, username, password); !saved) {
    return error_text(saved.error());
  }
  if (auto active = app_state::activate_brain_workspace(notifications, state, user_id); !active) {
    return error_text(active.error());
  }
  Value head = Value::object();
  head["status"] = "authenticated";
  return login_result(std::move(head), login);
}

Output run_brain_complete_biometric_login(app_state::AppState& state,
                                          notifications::NotificationSink& notifications,
                                          const BrainLoginInput& input,
                                          const FaceCheckPolling& polling, std::stop_token stop) {
  // The form's values are not used: the face check belongs to the pending login, whose
  // credentials are the ones the platform verified.
  (void)input;
  const session::BrainClientContext context = app_state::clone_brain_client_context(state);
  // Refers to the manager behind the context's pointer, so `context` must stay in scope for as
  // long as `manager` is used.
  session::BrainSessionManager& manager = *context.session_manager;

  std::optional<session::PendingBiometricLogin> pending;
  {
    // The pending login is copied under the lock, and the lock is released before the wait.
    // Holding it through the polling would block everyone else who needs this mutex, and the copy
    // stays intact if the manager's entry changes meanwhile.
    std::lock_guard lock(manager.state_mutex);
    pending = manager.state.pending_biometric;
  }
  if (!pending) return tl::unexpected(std::string(kNoPendingFaceCheckText));
  // Returns only when the check has passed or the wait has failed; the stop token goes along so
  // that an exiting program can end it.
  if (auto passed = session::wait_for_face_check(manager, *pending, polling, std::move(stop));
      !passed) {
    return tl::unexpected(shell::Rejection(passed.error()));
  }

  // The session is established with the pending login's own client and credentials, so it belongs
  // to the login the face check was made for.
  const session::BrainCredentials verified{pending->username, pending->password};
  auto established =
      session::establish_brain_session(manager, context.config, pending->client, verified, true);
  if (!established) return error_text(established.error());
  // `*established` is moved away here and must not be read afterwards.
  auto login =
      session::persist_brain_user(state.storage, manager, std::move(*established), verified);
  if (!login) return error_text(login.error());
  const std::string& user_id = login->stored_user.brain_user_id;
  // Activation comes before saving here, the other way round from run_brain_login: when saving
  // fails, the page gets an error although the workspace is already active.
  if (auto active = app_state::activate_brain_workspace(notifications, state, user_id); !active) {
    return error_text(active.error());
  }
  if (auto saved = save_credentials(state, user_id, verified.username, verified.password); !saved) {
    return error_text(saved.error());
  }
  return login_result(Value::object(), *login);
}

Output run_brain_bootstrap_auth_state(app_state::AppState& state,
                                      notifications::NotificationSink& notifications) {
  const session::BrainClientContext context = app_state::clone_brain_client_context(state);

  // The held session is tried first, which spares a login with the stored credentials when it
  // still works. An activation that fails on this path is returned as an error, unlike after the
  // automatic login below.
  auto checked = check_session(context);
  if (checked) {
    if (auto active = app_state::activate_brain_workspace(notifications, state, checked->user.id);
        !active) {
      return error_text(active.error());
    }
    return bootstrap_json(signed_in_state(checked->user.id, checked->permissions, false));
  }
  // Whatever made the check fail, be it the call, the status or the body, the stored credentials
  // are tried next.
  log()->info("[auth] held BRAIN session not usable: {}", checked.error().message());

  // A missing store is an error, but a store without credentials is an ordinary answer: everything
  // false, user id and URL null.
  if (!state.credential_store)
    return tl::unexpected(std::string("credential store is not available"));
  auto saved = storage::load_saved_brain_credentials(state.storage, *state.credential_store);
  if (!saved) return error_text(saved.error());
  if (!*saved) return bootstrap_json(BootstrapState{});

  // References into `saved`, which must stay in scope through the login and the saving below.
  const std::string& username = (*saved)->secret.username;
  const std::string& password = (*saved)->secret.password;
  auto outcome = session::login_and_persist_brain_user(context, state.storage, username, password);
  if (outcome) {
    // A null pointer means that the platform asks for a face check. There is no branch for it:
    // control falls through to the last answer, which picks up the URL.
    if (const auto* login = std::get_if<session::PersistedBrainLogin>(&*outcome)) {
      const std::string& user_id = login->stored_user.brain_user_id;
      // Saving and activating must both succeed before the user is reported as signed in. A
      // failure of either is logged, and the page gets the last answer with `authenticated` false.
      auto saved_again = save_credentials(state, user_id, username, password);
      if (!saved_again) {
        log()->warn("[auth] saving the credentials again failed: {}",
                    saved_again.error().message());
      } else if (auto active = app_state::activate_brain_workspace(notifications, state, user_id);
                 !active) {
        log()->warn("[auth] activating the workspace failed: {}", active.error().message());
      } else {
        return bootstrap_json(
            signed_in_state(login->session->user_id, login->session->permissions, true));
      }
    }
  } else {
    log()->info("[auth] automatic BRAIN login failed: {}", outcome.error().message());
  }

  // Reached after every automatic login that did not end signed in. The pending URL decides the
  // rest: with one, `biometricRequired` is true and the page can continue with the face check;
  // without one, only `hasSavedCredentials` is true.
  BootstrapState s;
  s.has_saved_credentials = true;
  s.biometric_url = session::pending_biometric_url(*context.session_manager);
  s.biometric_required = s.biometric_url.has_value();
  return bootstrap_json(s);
}

Output brain_login(CommandCall& call) {
  auto input = call.arg<BrainLoginInput>("input", read_brain_login_input);
  if (!input) return tl::unexpected(input.error());
  return run_brain_login(call.state(), call.notifications(), *input);
}

Output brain_complete_biometric_login(CommandCall& call) {
  // The form must still be readable although the body ignores its values; a malformed one is
  // refused before the wait begins.
  auto input = call.arg<BrainLoginInput>("input", read_brain_login_input);
  if (!input) return tl::unexpected(input.error());
  return run_brain_complete_biometric_login(call.state(), call.notifications(), *input,
                                            FaceCheckPolling{}, call.stop_token());
}

// Takes no argument and passes no stop token on.
Output brain_bootstrap_auth_state(CommandCall& call) {
  return run_brain_bootstrap_auth_state(call.state(), call.notifications());
}

std::vector<Command> brain_auth_commands() {
  return {
      {"brain_bootstrap_auth_state", Mode::Task, brain_bootstrap_auth_state},
      {"brain_login", Mode::Task, brain_login},
      {"brain_complete_biometric_login", Mode::Task, brain_complete_biometric_login},
  };
}

}  // namespace signalyard::commands
