/*
 * Saves a completed BRAIN login in the encrypted bootstrap database and then makes it the session
 * the manager holds. Control runs from login_and_persist_brain_user through login_brain to
 * persist_brain_user, which upserts the row, reads it back with read_stored_brain_user and changes
 * the manager's state last, under its mutex. A failed store or read-back returns before that
 * change, so the order of store, read-back and install must stay. A login that still needs a
 * biometric step leaves early, with no row written here.
 */
#include "wqb/session/persistence.h"

#include <utility>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/log.h"
#include "common/time.h"
#include "storage/database.h"
#include "storage/row_table.h"
#include "storage/sqlite.h"

namespace signalyard::wqb::session {
namespace {

const std::shared_ptr<spdlog::logger>& persistence_log() {
  // A function-local static: the logger is obtained on the first call, not during static
  // initialisation of the program.
  static const auto logger = common::logger("signalyard_lib::wqb::session::persistence");
  return logger;
}

// The 26 placeholders follow the column list, and upsert_brain_user binds by position, so a new
// column has to be added at the same place in the list, the VALUES and the bind call, and also in
// the UPDATE part. `excluded` is the row that the INSERT proposed; columns not named in the UPDATE
// keep their old value.
constexpr const char* kUpsertBrainUser = R"SQL(
INSERT INTO brain_users (
  brain_user_id, email, telephone, first_name, last_name, full_name, gender, date_created,
  date_verified, date_approved, verified, approved, address_country, education_university,
  campaign, campaign_source, campaign_medium, campaign_term, campaign_content, genius_level,
  permissions_json, token_expiry_seconds, last_authenticated_at, last_synced_at, raw_auth_json,
  raw_profile_json
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19,
          ?20, ?21, ?22, ?23, ?24, ?25, ?26)
ON CONFLICT(brain_user_id) DO UPDATE SET
  email = excluded.email,
  telephone = excluded.telephone,
  first_name = excluded.first_name,
  last_name = excluded.last_name,
  full_name = excluded.full_name,
  gender = excluded.gender,
  date_created = excluded.date_created,
  date_verified = excluded.date_verified,
  date_approved = excluded.date_approved,
  verified = excluded.verified,
  approved = excluded.approved,
  address_country = excluded.address_country,
  education_university = excluded.education_university,
  campaign = excluded.campaign,
  campaign_source = excluded.campaign_source,
  campaign_medium = excluded.campaign_medium,
  campaign_term = excluded.campaign_term,
  campaign_content = excluded.campaign_content,
  genius_level = excluded.genius_level,
  permissions_json = excluded.permissions_json,
  token_expiry_seconds = excluded.token_expiry_seconds,
  last_authenticated_at = excluded.last_authenticated_at,
  last_synced_at = excluded.last_synced_at,
  raw_auth_json = excluded.raw_auth_json,
  raw_profile_json = excluded.raw_profile_json
)SQL";

// The row's key is the profile's id, not session.user_id. Both JSON texts come from the caller,
// which has already built the values they are written from for its own result.
common::Status upsert_brain_user(storage::Connection& db, const BrainSession& session,
                                 const std::string& timestamp, const std::string& auth_json,
                                 const std::string& profile_json) {
  const UserProfileDto& p = session.profile;
  const CampaignDto& c = p.auxiliary.campaign;
  auto statement = db.prepare(kUpsertBrainUser);
  if (!statement) return tl::unexpected(statement.error());
  // Argument order is the numbering ?1 to ?26 of the statement. The two flags are bound as
  // integers 1 or 0, and `timestamp` is passed twice because last_authenticated_at (?23) and
  // last_synced_at (?24) get the same moment on each login.
  auto bound = statement->bind_all(
      p.id, p.email, p.telephone, p.first_name, p.last_name, p.full_name, p.gender, p.date_created,
      p.date_verified, p.date_approved, std::int64_t{p.verified ? 1 : 0},
      std::int64_t{p.approved ? 1 : 0}, p.address.country, p.education.university, c.campaign,
      c.source, c.medium, c.term, c.content, p.genius_level, json::write(session.permissions),
      session.token_expiry_secs, timestamp, timestamp, auth_json, profile_json);
  if (!bound) return bound;
  return statement->run();
}

// The stored permissions; an unreadable text gives an empty list.
std::vector<std::string> read_permissions(std::string_view text) {
  // Used as the converter of the permissions_json column, so a damaged text costs only the
  // permissions and does not make the whole row unreadable.
  auto permissions = json::read_text<std::vector<std::string>>(text);
  return permissions ? std::move(*permissions) : std::vector<std::string>{};
}

// One table drives both the SELECT list and the reading of the row, so the two cannot name
// different columns. A column added here must exist in brain_users, and its value must fit the
// member it is paired with.
const storage::RowTable<StoredBrainUser> kStoredBrainUserColumns{
    {"brain_user_id", &StoredBrainUser::brain_user_id},
    {"email", &StoredBrainUser::email},
    {"full_name", &StoredBrainUser::full_name},
    {"approved", &StoredBrainUser::approved},
    {"verified", &StoredBrainUser::verified},
    {"permissions_json", &StoredBrainUser::permissions, read_permissions},
    {"token_expiry_seconds", &StoredBrainUser::token_expiry_secs},
    {"last_authenticated_at", &StoredBrainUser::last_authenticated_at},
    {"last_synced_at", &StoredBrainUser::last_synced_at},
};

}  // namespace

BrainAuthenticationSummary authentication_summary_of(const BrainSession& session) {
  return BrainAuthenticationSummary{session.user_id, session.token_expiry_secs,
                                    session.permissions};
}

nlohmann::ordered_json write_brain_authentication_json(const BrainAuthenticationSummary& summary) {
  return json::to_value(summary);
}

nlohmann::ordered_json write_brain_profile_json(const UserProfileDto& profile) {
  return json::to_value(profile);
}

nlohmann::ordered_json write_stored_brain_user_json(const StoredBrainUser& user) {
  return json::to_value(user);
}

common::Result<std::optional<StoredBrainUser>> read_stored_brain_user(
    const storage::StoragePaths& paths, std::string_view brain_user_id) {
  auto db = storage::open_encrypted_database(*paths.db_key, paths.bootstrap_db_path);
  if (!db) return tl::unexpected(db.error());
  // Built once, on the first call, and reused: the text depends only on the column table, while
  // the user id is bound as ?1 and never becomes part of the SQL.
  static const std::string sql = "SELECT " + kStoredBrainUserColumns.select_list() +
                                 " FROM brain_users WHERE brain_user_id = ?1";
  auto statement = db->prepare(sql);
  if (!statement) return tl::unexpected(statement.error());
  if (auto bound = statement->bind(1, brain_user_id); !bound) return tl::unexpected(bound.error());
  // Three outcomes are kept apart: an error of the step itself, no row (an empty optional, which
  // is a success), and a row that is then read.
  auto row = statement->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::optional<StoredBrainUser>();

  // A row that fails to convert stays an error; only a value that was read is wrapped in the
  // optional.
  return kStoredBrainUserColumns.read(*statement).map([](StoredBrainUser user) {
    return std::optional<StoredBrainUser>(std::move(user));
  });
}

// `session` must not be null, since it is dereferenced at once. The summary and profile are copied
// out of it first because they serve twice: as the source of the stored JSON and as part of the
// returned result.
common::Result<PersistedBrainLogin> persist_brain_user(const storage::StoragePaths& paths,
                                                       BrainSessionManager& manager,
                                                       std::shared_ptr<const BrainSession> session,
                                                       const BrainCredentials& credentials) {
  PersistedBrainLogin login;
  login.authentication = authentication_summary_of(*session);
  login.profile = session->profile;

  {
    // The block ends this connection's scope before the read-back opens its own connection to the
    // same database.
    auto db = storage::open_encrypted_database(*paths.db_key, paths.bootstrap_db_path);
    if (!db) return tl::unexpected(db.error());
    const std::string timestamp = common::now_rfc3339(*manager.clock);
    // The raw_auth_json and raw_profile_json columns receive these texts, written again from the
    // parsed structs, not the bytes the server sent.
    const std::string auth_json = json::dump(write_brain_authentication_json(login.authentication));
    const std::string profile_json = json::dump(write_brain_profile_json(login.profile));
    if (auto written = upsert_brain_user(*db, *session, timestamp, auth_json, profile_json);
        !written) {
      return tl::unexpected(written.error());
    }
  }

  auto stored = read_stored_brain_user(paths, login.profile.id);
  if (!stored) return tl::unexpected(stored.error());
  // Here a missing row is an error, although read_stored_brain_user reports it as a success: the
  // upsert for this id has just succeeded.
  if (!*stored) {
    return common::failf("failed to read back Brain user {} after storing it", login.profile.id);
  }
  login.stored_user = std::move(**stored);

  {
    // Session, credentials and pending biometric login change under one lock, so code that takes
    // the same mutex cannot see the new session beside the old credentials. The database work is
    // already done, so the lock is not held during it.
    std::lock_guard lock(manager.state_mutex);
    manager.state.session = session;
    manager.state.credentials = credentials;
    manager.state.pending_biometric.reset();
  }
  // Moved only after the holder took its copy above; the result and the holder then share one
  // immutable session.
  login.session = std::move(session);
  persistence_log()->info("[auth] stored BRAIN user {}", login.stored_user.brain_user_id);
  return login;
}

common::Result<PersistOutcome> login_and_persist_brain_user(const BrainClientContext& context,
                                                            const storage::StoragePaths& paths,
                                                            std::string_view username,
                                                            std::string_view password) {
  // Owned copies of the two views, because the credentials are later stored in the manager, beyond
  // the life of the caller's buffers.
  const BrainCredentials credentials{std::string(username), std::string(password)};
  auto outcome = login_brain(*context.session_manager, context.config, credentials);
  if (!outcome) return tl::unexpected(outcome.error());
  // The biometric demand is a successful outcome of this function, not an error: it is handed on
  // in the variant before persist_brain_user is reached.
  if (auto* biometric = std::get_if<BiometricRequired>(&*outcome)) {
    return PersistOutcome(std::move(*biometric));
  }
  auto session = std::get<std::shared_ptr<const BrainSession>>(std::move(*outcome));
  auto persisted =
      persist_brain_user(paths, *context.session_manager, std::move(session), credentials);
  if (!persisted) return tl::unexpected(persisted.error());
  return PersistOutcome(std::move(*persisted));
}

}  // namespace signalyard::wqb::session
