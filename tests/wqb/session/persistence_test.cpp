/*
 * Checks that a BRAIN login ends up both in the brain_users table of the encrypted bootstrap
 * database and in the session manager. The call under test logs in against the fake server, writes
 * the row, and installs the session only after the write has succeeded. Tests read the row back
 * through connections of their own, so they see what was really stored. A repeated login updates
 * the profile columns but leaves the saved-credential columns alone. The last test pins the JSON
 * texts, part of which are stored in that row.
 */
#include "wqb/session/persistence.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "common/json/writer.h"
#include "storage/bootstrap_schema.h"
#include "storage/database.h"
#include "support/brain_session.h"
#include "support/database.h"

namespace signalyard::wqb::session {
namespace {

using fakes::FakeBrainAccount;
using fakes::FakeBrainServer;
using testing::kPassword;
using testing::kUserId;
using testing::kUsername;
using testing::must;

// SetUp creates the database and applies the schema on a connection that closes when it returns,
// so the code under test opens the file by itself with the key in paths.
class PersistBrainUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brain.add_account(testing::standard_account());
    auto db = testing::create_test_database(paths.bootstrap_db_path);
    must(storage::apply_bootstrap_schema(db));
  }

  // Moves the persisted login out of the variant. It is meant for logins that need no face check,
  // as std::get throws on any other alternative.
  PersistedBrainLogin login_and_store() {
    auto outcome = login_and_persist_brain_user(context, paths, kUsername, kPassword);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message());
    return std::get<PersistedBrainLogin>(std::move(*outcome));
  }

  storage::Connection bootstrap() {
    return must(storage::open_encrypted_database(testing::kTestDbKey, paths.bootstrap_db_path));
  }
  // The name is spliced into the SQL as an expression, so callers can also pass typeof(...). The
  // cast gives one text form for all column types, and a NULL reads as "<null>".
  std::string column(const std::string& name) {
    auto db = bootstrap();
    const auto values = testing::column_texts(db, "SELECT CAST(" + name +
                                                      " AS TEXT) FROM brain_users "
                                                      "WHERE brain_user_id = '" +
                                                      std::string(kUserId) + "'");
    // Also proves that a repeated login has not added a second row for the same user.
    EXPECT_EQ(values.size(), 1u) << name;
    return values.empty() ? "" : values[0];
  }

  // context is built from brain and clock, and paths from dir, so these members must stay in this
  // order.
  FakeBrainServer brain;
  testing::ManualClock clock;
  BrainClientContext context = testing::context_for(brain, clock);
  testing::TempDir dir;
  storage::StoragePaths paths = storage::make_storage_paths(dir.path(), testing::kTestDbKey);
};

TEST_F(PersistBrainUserTest, FirstLoginWritesTheRowAndInstallsTheSession) {
  brain.update_account(kUsername, [](FakeBrainAccount& a) {
    a.permissions = {"CONSULTANT", "referral"};
  });
  const auto login = login_and_store();

  EXPECT_EQ(login.stored_user.brain_user_id, kUserId);
  EXPECT_EQ(login.stored_user.email, kUsername);
  EXPECT_EQ(login.stored_user.full_name, "Ana Tester");
  EXPECT_TRUE(login.stored_user.approved);
  EXPECT_TRUE(login.stored_user.verified);
  EXPECT_EQ(login.stored_user.permissions, (std::vector<std::string>{"CONSULTANT", "referral"}));
  EXPECT_EQ(login.stored_user.token_expiry_secs, 14400.0);
  EXPECT_EQ(login.stored_user.last_authenticated_at, "2026-01-01T00:00:00Z");
  // Login and sync share one timestamp, since the profile is fetched as part of the login.
  EXPECT_EQ(login.stored_user.last_synced_at, login.stored_user.last_authenticated_at);

  EXPECT_EQ(column("permissions_json"), R"(["CONSULTANT","referral"])");
  // The whole number 14400 must be stored as a floating-point value, so that fractional expiries
  // fit the same column.
  EXPECT_EQ(column("typeof(token_expiry_seconds)"), "real");
  // The password is held in the manager's memory only; a login by itself writes nothing to the
  // saved-credential columns.
  EXPECT_EQ(column("has_saved_credentials"), "0");
  EXPECT_EQ(column("saved_credentials_payload"), "<null>");
  EXPECT_EQ(column("last_verified_at"), "<null>");
  EXPECT_EQ(column("telephone"), "<null>");
  EXPECT_EQ(column("campaign_source"), "web");
  EXPECT_EQ(
      column("raw_auth_json"),
      R"({"userId":"AB12345","tokenExpirySeconds":14400.0,"permissions":["CONSULTANT","referral"]})");
  // The stored profile is the writer's own rendering of the parsed profile, not the bytes the
  // server sent.
  EXPECT_EQ(column("raw_profile_json"), json::dump(write_brain_profile_json(login.profile)));

  // The session and credentials are read under one lock. The session must be the very object
  // returned to the caller, not an equal copy.
  std::lock_guard lock(context.session_manager->state_mutex);
  EXPECT_EQ(context.session_manager->state.session, login.session);
  EXPECT_EQ(context.session_manager->state.credentials, (BrainCredentials{kUsername, kPassword}));
}

TEST_F(PersistBrainUserTest, LaterLoginReplacesTheProfileButKeepsTheCredentialColumns) {
  login_and_store();
  {
    // Plays the part of credentials saved earlier. The block closes this connection before the
    // next login writes to the same file.
    auto db = bootstrap();
    testing::exec(db,
                  "UPDATE brain_users SET has_saved_credentials = 1, "
                  "saved_credentials_payload = 'brain-enc-v2:xyz', "
                  "last_verified_at = '2025-12-31T00:00:00Z'");
  }
  brain.update_account(kUsername, [](FakeBrainAccount& a) {
    // The body replaces the account's usual profile. A null email, an empty address and an empty
    // campaign check that absent values overwrite what the first login stored.
    a.profile_body =
        R"({"id":"AB12345","email":null,"fullName":"New Name","verified":false,"approved":true,)"
        R"("address":{},"education":{"university":"U"},"auxiliary":{"campaign":{}}})";
    a.token_expiry = 7200.5;
  });
  // Moves the clock by 1.5 seconds, which the timestamp shows as "01.5Z", without padding zeros.
  clock.advance(std::chrono::milliseconds(1500));
  const auto login = login_and_store();

  EXPECT_EQ(login.stored_user.email, std::nullopt);
  EXPECT_EQ(login.stored_user.full_name, "New Name");
  EXPECT_FALSE(login.stored_user.verified);
  EXPECT_EQ(login.stored_user.token_expiry_secs, 7200.5);
  EXPECT_EQ(login.stored_user.last_authenticated_at, "2026-01-01T00:00:01.5Z");
  EXPECT_EQ(column("address_country"), "<null>");
  EXPECT_EQ(column("education_university"), "U");
  // The server sent an empty address object, yet the stored text has country as an explicit null,
  // because the writer puts out its full set of keys.
  EXPECT_NE(column("raw_profile_json").find(R"("address":{"country":null})"), std::string::npos);
  EXPECT_EQ(column("has_saved_credentials"), "1");
  EXPECT_EQ(column("saved_credentials_payload"), "brain-enc-v2:xyz");
  EXPECT_EQ(column("last_verified_at"), "2025-12-31T00:00:00Z");
}

TEST_F(PersistBrainUserTest, ReadBackToleratesUnreadablePermissions) {
  login_and_store();
  // Three ways to be unreadable: no JSON at all, text after a valid array, and an array with a
  // non-string element. The last must give an empty list rather than the partial ["a"].
  for (const char* stored : {"not json", R"(["a"] x)", R"(["a",1])"}) {
    {
      auto db = bootstrap();
      auto statement = must(db.prepare("UPDATE brain_users SET permissions_json = ?1"));
      must(statement.bind(1, stored));
      must(statement.run());
    }
    auto user = read_stored_brain_user(paths, kUserId);
    // The outer check covers a failed read and the inner one a missing row. Bad permissions must
    // cause neither.
    ASSERT_TRUE(user && *user) << stored;
    EXPECT_TRUE((*user)->permissions.empty()) << stored;
  }
}

TEST_F(PersistBrainUserTest, StoreFailureKeepsTheHeldSessionButTakesTheNewCredentials) {
  const auto first = login_and_store();
  // Another key: the bootstrap database no longer opens.
  paths = storage::make_storage_paths(dir.path(), std::string(64, 'a'));
  // The fake account takes the new password too, so the login itself succeeds and only the
  // database step fails.
  brain.update_account(kUsername, [](FakeBrainAccount& a) { a.password = "new-password"; });
  auto outcome = login_and_persist_brain_user(context, paths, kUsername, "new-password");
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message().find(paths.bootstrap_db_path.string()), std::string::npos)
      << outcome.error().message();
  std::lock_guard lock(context.session_manager->state_mutex);
  // The credentials change as soon as the login is accepted, while the session is swapped only
  // after the row is written. A failed write therefore leaves the old session beside the new
  // password.
  EXPECT_EQ(context.session_manager->state.session, first.session);
  EXPECT_EQ(context.session_manager->state.credentials,
            (BrainCredentials{kUsername, "new-password"}));
}

TEST(BrainLoginJson, SummaryProfileAndStoredUserKeepTheirKeyOrder) {
  const BrainAuthenticationSummary summary{"U1", 14400, {"A"}};
  EXPECT_EQ(json::dump(write_brain_authentication_json(summary)),
            R"({"userId":"U1","tokenExpirySeconds":14400.0,"permissions":["A"]})");
  // JSON has no infinity, so an endless expiry is written as null. The whole number above keeps
  // its ".0".
  const BrainAuthenticationSummary endless{"U1", std::numeric_limits<double>::infinity(), {}};
  EXPECT_EQ(json::dump(write_brain_authentication_json(endless)),
            R"({"userId":"U1","tokenExpirySeconds":null,"permissions":[]})");

  // Only id and email are set. Unset optionals still appear as null, flags as false, and the
  // nested objects are present even when empty, so readers can rely on each key being there.
  UserProfileDto profile;
  profile.id = "U1";
  profile.email = "e";
  EXPECT_EQ(json::dump(write_brain_profile_json(profile)),
            R"({"id":"U1","email":"e","telephone":null,"firstName":null,"lastName":null,)"
            R"("fullName":null,"gender":null,"dateCreated":null,"dateVerified":null,)"
            R"("dateApproved":null,"verified":false,"approved":false,"address":{"country":null},)"
            R"("education":{"university":null},"auxiliary":{"campaign":{"campaign":null,)"
            R"("source":null,"medium":null,"term":null,"content":null}},"geniusLevel":null})");

  // Email is left unset to show that it is written as null instead of being dropped.
  StoredBrainUser user;
  user.brain_user_id = "U1";
  user.full_name = "F";
  user.approved = true;
  user.permissions = {"P"};
  user.token_expiry_secs = 14400;
  user.last_authenticated_at = "t1";
  user.last_synced_at = "t1";
  EXPECT_EQ(json::dump(write_stored_brain_user_json(user)),
            R"({"brainUserId":"U1","email":null,"fullName":"F","approved":true,"verified":false,)"
            R"("permissions":["P"],"tokenExpirySeconds":14400.0,"lastAuthenticatedAt":"t1",)"
            R"("lastSyncedAt":"t1"})");
}

}  // namespace
}  // namespace signalyard::wqb::session
