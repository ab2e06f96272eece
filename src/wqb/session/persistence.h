// Storing a signed-in BRAIN user: the brain_users row of the bootstrap database, read back,
// and only then the new session installed in the holder with its re-login credentials.
// Also the JSON forms that the login commands return and the row keeps.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"
#include "storage/storage_paths.h"
#include "wqb/session/auth.h"
#include "wqb/session/client.h"
#include "wqb/session/manager.h"

namespace signalyard::wqb::session {

namespace json = common::json;

// The facts of GET /authentication as a session keeps them.
struct BrainAuthenticationSummary {
  std::string user_id;
  double token_expiry_secs = 0;
  std::vector<std::string> permissions;
};

inline auto json_record(json::Tag<BrainAuthenticationSummary>) {
  using R = BrainAuthenticationSummary;
  return json::record<R>("BrainAuthenticationSummary", json::field("userId", &R::user_id),
                         json::field("tokenExpirySeconds", &R::token_expiry_secs),
                         json::field("permissions", &R::permissions));
}

// One brain_users row as read back after a store.
struct StoredBrainUser {
  std::string brain_user_id;
  std::optional<std::string> email;
  std::optional<std::string> full_name;
  bool approved = false;
  bool verified = false;
  std::vector<std::string> permissions;
  double token_expiry_secs = 0;
  std::string last_authenticated_at;
  std::string last_synced_at;
};

inline auto json_record(json::Tag<StoredBrainUser>) {
  using R = StoredBrainUser;
  return json::record<R>("StoredBrainUser", json::field("brainUserId", &R::brain_user_id),
                         json::field("email", &R::email), json::field("fullName", &R::full_name),
                         json::field("approved", &R::approved),
                         json::field("verified", &R::verified),
                         json::field("permissions", &R::permissions),
                         json::field("tokenExpirySeconds", &R::token_expiry_secs),
                         json::field("lastAuthenticatedAt", &R::last_authenticated_at),
                         json::field("lastSyncedAt", &R::last_synced_at));
}

struct PersistedBrainLogin {
  std::shared_ptr<const BrainSession> session;
  BrainAuthenticationSummary authentication;
  UserProfileDto profile;
  StoredBrainUser stored_user;
};

using PersistOutcome = std::variant<PersistedBrainLogin, BiometricRequired>;

BrainAuthenticationSummary authentication_summary_of(const BrainSession& session);

// {"userId":..,"tokenExpirySeconds":.. (null when not finite),"permissions":[..]}
nlohmann::ordered_json write_brain_authentication_json(const BrainAuthenticationSummary& summary);
// The profile with its 16 keys; absent texts as null; the three nested objects always present.
nlohmann::ordered_json write_brain_profile_json(const UserProfileDto& profile);
// The "stored_user" object of the login results.
nlohmann::ordered_json write_stored_brain_user_json(const StoredBrainUser& user);

// Writes the row (upsert by user id; the credential columns of an existing row stay), reads it
// back, then installs `session` in the holder with `credentials` for re-login and drops any
// pending face-check login. On failure the holder's session stays as it was. The error's
// message is the text for the caller.
common::Result<PersistedBrainLogin> persist_brain_user(const storage::StoragePaths& paths,
                                                       BrainSessionManager& manager,
                                                       std::shared_ptr<const BrainSession> session,
                                                       const BrainCredentials& credentials);

// A password login (credentials used as given) followed by persist_brain_user.
common::Result<PersistOutcome> login_and_persist_brain_user(const BrainClientContext& context,
                                                            const storage::StoragePaths& paths,
                                                            std::string_view username,
                                                            std::string_view password);

// The brain_users row of a user as the store reads it back; none when there is no row.
common::Result<std::optional<StoredBrainUser>> read_stored_brain_user(
    const storage::StoragePaths& paths, std::string_view brain_user_id);

}  // namespace signalyard::wqb::session
