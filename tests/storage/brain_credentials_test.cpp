/*
 * Checks how a Brain user's credentials are saved, loaded and cleared when they live in two
 * places: an entry in a credential store and an encrypted payload in the user's brain_users row.
 * The fixture tests start from a fresh database and an empty in-memory store, and typically save,
 * damage or remove one copy, then load to see which copy is used and what happens to the row. The
 * fixture's helpers open the database anew on each call, so they see only committed state. Further
 * tests cover the payload forms, the JSON rules of the secret and a round trip through the
 * session's real Secret Service.
 */
#include "storage/brain_credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "storage/bootstrap_schema.h"
#include "support/database.h"
#include "support/machine_service.h"
#include "support/memory_credential_store.h"

namespace signalyard::storage {
namespace {
using platform::CredentialStoreError;
using platform::CredentialStoreFailure;
using testing::column_texts;
using testing::exec;
using testing::kTestDbKey;
using testing::must;
using testing::query_int;

// Sealed independently of this code with the installation's pass phrase: the older form with
// the legacy nonce, and the current form with the nonce 00 01 .. 0b.
constexpr const char* kLegacyPayload =
    "brain-enc-v1:SZhPNHVnpK2KDSJgrYCttbacIGIi4dLv7A9MZKyxd9nj6zoFSLqv/mNH0/hob7amaROZCZsD2ysa+"
    "rbXKQtZDvb+DA4p3WNXzHQ=";
// Both samples are fixed text, so they catch a change of key or layout that encrypting and
// decrypting with the same code would hide.
constexpr const char* kCurrentPayload =
    "brain-enc-v2:AAECAwQFBgcICQoLiI3pidHMJps7IS4rxYtKsoltzKr+Fr88fqUfdnlB9ttJML5Z9vfbmi0HASI8ow97"
    "QYJkC+L7yIbWnJb/tSdg+IWzazdG6zpxGsP00ls=";

class BrainCredentialsTest : public ::testing::Test {
 protected:
  // The connection made here closes at the end of SetUp; the tables must exist before add_user()
  // can insert.
  void SetUp() override {
    auto db = testing::create_test_database(paths_.bootstrap_db_path);
    must(apply_bootstrap_schema(db));
  }
  Connection bootstrap() {
    return must(open_encrypted_database(kTestDbKey, paths_.bootstrap_db_path));
  }

  // The one timestamp fills both last_authenticated_at and last_synced_at. The saved-credential
  // columns are not named, so they start at their schema defaults.
  void add_user(const std::string& id, const std::string& last_authenticated_at) {
    auto db = bootstrap();
    auto insert = must(
        db.prepare("INSERT INTO brain_users (brain_user_id, verified, approved, permissions_json, "
                   "token_expiry_seconds, last_authenticated_at, last_synced_at, raw_auth_json, "
                   "raw_profile_json) VALUES (?1, 1, 1, '[]', 14400.0, ?2, ?2, '{}', '{}')"));
    must(insert.bind_all(id, last_authenticated_at));
    must(insert.run());
  }
  // The assignments are pasted into the SQL as written, so callers quote their own values and may
  // set several columns or NULL at once. Only the id is bound.
  void set_row(const std::string& id, const std::string& assignments) {
    auto db = bootstrap();
    auto update =
        must(db.prepare("UPDATE brain_users SET " + assignments + " WHERE brain_user_id = ?1"));
    must(update.bind_all(id));
    must(update.run());
  }
  // Returns the saved flag, the payload and last_verified_at, in that order, with NULL shown as
  // "<null>". A cleared user can thus be compared in one step with {"0", "<null>", "<null>"}.
  std::vector<std::string> row(const std::string& id) {
    auto db = bootstrap();
    auto stmt =
        must(db.prepare("SELECT has_saved_credentials, saved_credentials_payload, last_verified_at "
                        "FROM brain_users WHERE brain_user_id = ?1"));
    must(stmt.bind_all(id));
    EXPECT_TRUE(must(stmt.step()));
    return {std::to_string(must(stmt.int64(0))), must(stmt.optional_text(1)).value_or("<null>"),
            must(stmt.optional_text(2)).value_or("<null>")};
  }
  std::string payload(const std::string& id) { return row(id)[1]; }

  testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  StoragePaths paths_ = make_storage_paths(dir_.path(), kTestDbKey);
  platform::InMemoryCredentialStore store_;
};

TEST_F(BrainCredentialsTest, SavedCredentialsLoadFromThePayloadAfterTheEntryIsGone) {
  add_user("U1", "2026-01-01T00:00:00Z");
  must(save_brain_credentials(paths_, store_, "U1", "me@example.com", "pa'ss\"wörd"));
  // The password holds an apostrophe, a double quote and a non-ASCII letter. Only the double quote
  // is escaped in the stored JSON.
  EXPECT_EQ(store_.get(brain_credentials_entry("U1")),
            R"({"username":"me@example.com","password":"pa'ss\"wörd"})");
  const auto saved_row = row("U1");
  EXPECT_EQ(saved_row[0], "1");
  EXPECT_TRUE(saved_row[1].starts_with("brain-enc-v2:"));
  EXPECT_NE(saved_row[2], "<null>");

  // With the entry gone, the payload is the only copy left, so the load below has to decrypt it.
  store_.erase(brain_credentials_entry("U1"));
  auto loaded = must(load_saved_brain_credentials(paths_, store_));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->brain_user_id, "U1");
  EXPECT_EQ(loaded->secret, (BrainCredentialSecret{"me@example.com", "pa'ss\"wörd"}));
  EXPECT_EQ(loaded->last_verified_at, saved_row[2]);
}

TEST_F(BrainCredentialsTest, TheStoreEntryWinsOverThePayload) {
  add_user("U1", "2026-01-01T00:00:00Z");
  must(save_brain_credentials(paths_, store_, "U1", "a", "b"));
  // The password "new" exists only in the store, which shows where the result came from. The
  // changed field order and the extra field "x" must not disturb reading.
  store_.put(brain_credentials_entry("U1"), R"({"password":"new","username":"a","x":1})");
  auto loaded = must(load_saved_brain_credentials(paths_, store_));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->secret.password, "new");
}

TEST_F(BrainCredentialsTest, TamperedPayloadFailsAndIsKept) {
  add_user("U1", "2026-01-01T00:00:00Z");
  must(save_brain_credentials(paths_, store_, "U1", "a", "b"));
  store_.erase(brain_credentials_entry("U1"));
  std::string tampered = payload("U1");
  // Index 20 lies beyond the 13-character prefix, so the data changes and not the form. Swapping
  // in A or B always alters the character yet keeps the text valid base64, so the failure comes
  // from decrypting rather than decoding.
  char& c = tampered[20];
  c = c == 'A' ? 'B' : 'A';
  set_row("U1", "saved_credentials_payload = '" + tampered + "'");

  auto loaded = load_saved_brain_credentials(paths_, store_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "failed to decrypt Brain credentials");
  // A payload that does not open is an error and leaves the row as it was, unlike a missing
  // payload, which clears it.
  EXPECT_EQ(payload("U1"), tampered);
  EXPECT_EQ(row("U1")[0], "1");
}

// Three outcomes are told apart: a secret, an error, and success without a secret. The last is for
// text lacking a known prefix, which is matched with its colon and in lower case.
TEST_F(BrainCredentialsTest, PayloadForms) {
  struct Case {
    std::string payload;
    std::optional<BrainCredentialSecret> secret;  // when it opens
    std::string error;                            // else its message ("" = no prefix)
  };
  const std::string v2 = must(encrypt_brain_credentials_payload({"u", "p"}));
  // substr(13) drops the prefix "brain-enc-v2:". Twenty characters after it are still valid
  // base64, for 15 bytes, so decoding passes and decrypting fails. The full data under the v1
  // prefix fails too, so the two forms cannot be exchanged.
  const Case cases[] = {
      {kLegacyPayload, BrainCredentialSecret{"legacy@example.com", "päss\"word"}, ""},
      {kCurrentPayload, BrainCredentialSecret{"v2user", "pw2"}, ""},
      {v2, BrainCredentialSecret{"u", "p"}, ""},
      {"plain text", std::nullopt, ""},
      {"brain-enc-v", std::nullopt, ""},
      {"BRAIN-ENC-V2:AAAA", std::nullopt, ""},
      {"brain-enc-v2:not base64!", std::nullopt, "failed to decode encrypted Brain credentials"},
      {"brain-enc-v2:AAF=", std::nullopt, "failed to decode encrypted Brain credentials"},
      {"brain-enc-v2:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBka", std::nullopt,
       "failed to decrypt Brain credentials"},
      {"brain-enc-v2:" + v2.substr(13, 20), std::nullopt, "failed to decrypt Brain credentials"},
      {"brain-enc-v1:" + v2.substr(13), std::nullopt, "failed to decrypt Brain credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto opened = decrypt_brain_credentials_payload(c.payload);
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), c.error);
    } else {
      ASSERT_TRUE(opened) << opened.error().full_text();
      // Comparing optionals covers both successful outcomes: equal secrets, or no secret on either
      // side.
      EXPECT_EQ(*opened, c.secret);
    }
  }
}

TEST_F(BrainCredentialsTest, LegacyPayloadLoadsAndTheNextSaveWritesTheCurrentForm) {
  add_user("U1", "2026-01-01T00:00:00Z");
  set_row("U1", std::string("has_saved_credentials = 1, saved_credentials_payload = '") +
                    kLegacyPayload + "'");
  // The store is empty in this test, so the secret can only come from the older payload.
  auto loaded = must(load_saved_brain_credentials(paths_, store_));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->secret.username, "legacy@example.com");
  EXPECT_EQ(payload("U1"), kLegacyPayload);  // loading does not rewrite

  must(save_brain_credentials(paths_, store_, "U1", "legacy@example.com", "next"));
  EXPECT_TRUE(payload("U1").starts_with("brain-enc-v2:"));
}

TEST_F(BrainCredentialsTest, TwoSavesGiveDifferentPayloadsThatBothOpen) {
  add_user("U1", "2026-01-01T00:00:00Z");
  must(save_brain_credentials(paths_, store_, "U1", "a", "b"));
  const auto first = payload("U1");
  must(save_brain_credentials(paths_, store_, "U1", "a", "b"));
  const auto second = payload("U1");
  // Equal input must still give different payloads, as a repeated one would mean a repeated nonce.
  // Both open afterwards because decrypting takes nothing but the payload text.
  EXPECT_NE(first, second);
  for (const auto& p : {first, second}) {
    EXPECT_EQ(must(decrypt_brain_credentials_payload(p)), (BrainCredentialSecret{"a", "b"}));
  }
}

TEST_F(BrainCredentialsTest, NothingReadableClearsTheUsersSavedState) {
  add_user("U1", "2026-01-01T00:00:00Z");
  set_row("U1",
          "has_saved_credentials = 1, saved_credentials_payload = NULL, "
          "last_verified_at = '2026-01-02T00:00:00Z'");
  // The row claims saved credentials, but neither the store nor the payload holds any. The load
  // reports none and resets the flag and the timestamp with it.
  EXPECT_EQ(must(load_saved_brain_credentials(paths_, store_)), std::nullopt);
  EXPECT_EQ(row("U1"), (std::vector<std::string>{"0", "<null>", "<null>"}));
}

TEST_F(BrainCredentialsTest, MostRecentlyVerifiedUserIsLoaded) {
  add_user("old", "2026-03-01T00:00:00Z");
  add_user("new", "2026-01-01T00:00:00Z");
  add_user("never", "2026-09-01T00:00:00Z");  // no saved credentials
  // These saves stamp last_verified_at themselves; the fixed dates set below replace the stamps,
  // so the result does not depend on the clock.
  must(save_brain_credentials(paths_, store_, "old", "o", "1"));
  must(save_brain_credentials(paths_, store_, "new", "n", "2"));
  // last_verified_at wins over last_authenticated_at; NULL falls back to the latter.
  set_row("old", "last_verified_at = NULL");
  // "old" now counts as 2026-03-01 and beats 2026-02-01; moving "new" to 2026-04-01 reverses that.
  // "never" has the latest date of all but is passed over, having nothing saved.
  set_row("new", "last_verified_at = '2026-02-01T00:00:00Z'");
  EXPECT_EQ(must(load_saved_brain_credentials(paths_, store_))->brain_user_id, "old");
  set_row("new", "last_verified_at = '2026-04-01T00:00:00Z'");
  EXPECT_EQ(must(load_saved_brain_credentials(paths_, store_))->brain_user_id, "new");
}

TEST_F(BrainCredentialsTest, UnreachableStoreUsesThePayloadAlone) {
  add_user("U1", "2026-01-01T00:00:00Z");
  // An unavailable store is tolerated by both save and load, whereas the kFailed errors in the
  // next test are reported.
  store_.fail_all(CredentialStoreError{CredentialStoreFailure::kUnavailable, "no secret service"});
  must(save_brain_credentials(paths_, store_, "U1", "a", "b"));
  EXPECT_EQ(store_.size(), 0u);
  auto loaded = must(load_saved_brain_credentials(paths_, store_));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->secret, (BrainCredentialSecret{"a", "b"}));

  // With nothing readable, an unreachable store may still hold the credentials: keep the row.
  set_row("U1", "saved_credentials_payload = NULL");
  EXPECT_EQ(must(load_saved_brain_credentials(paths_, store_)), std::nullopt);
  EXPECT_EQ(row("U1")[0], "1");
}

TEST_F(BrainCredentialsTest, StoreFailuresAreReportedWithTheUser) {
  add_user("U1", "2026-01-01T00:00:00Z");
  store_.fail_writes(CredentialStoreError{CredentialStoreFailure::kFailed, "denied"});
  auto saved = save_brain_credentials(paths_, store_, "U1", "a", "b");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "failed to save Brain credentials for U1");
  // The failed store write must leave the row untouched, with neither payload nor flag set, so
  // that a save that reported an error leaves nothing behind.
  EXPECT_EQ(row("U1"), (std::vector<std::string>{"0", "<null>", "<null>"}));

  auto unaddressable = save_brain_credentials(paths_, store_, "", "a", "b");
  ASSERT_FALSE(unaddressable);
  // The expected text ends in a space because the empty user id follows it. The message differs
  // from the one for a failed write.
  EXPECT_EQ(unaddressable.error().message(), "failed to create Brain keyring entry for ");

  // Passing nullopt switches the simulated failure off. The successful save then leaves an entry
  // and a payload for the read checks that follow.
  store_.fail_writes(std::nullopt);
  must(save_brain_credentials(paths_, store_, "U1", "a", "b"));
  store_.fail_reads(CredentialStoreError{CredentialStoreFailure::kFailed, "denied"});
  auto loaded = load_saved_brain_credentials(paths_, store_);
  ASSERT_FALSE(loaded);
  // The error is returned although the payload in the row could be opened: only an unavailable
  // store or a missing entry leads to the payload.
  EXPECT_EQ(loaded.error().message(), "failed to load Brain credentials for U1");

  store_.fail_reads(std::nullopt);
  // An entry that exists but cannot be parsed is likewise an error and does not fall back to the
  // payload.
  store_.put(brain_credentials_entry("U1"), "not json");
  loaded = load_saved_brain_credentials(paths_, store_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "failed to parse Brain credentials payload for U1");

  store_.fail_removes(CredentialStoreError{CredentialStoreFailure::kFailed, "denied"});
  auto deleted = delete_brain_credentials_entry(store_, "U1");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "failed to delete Brain credentials for U1");
  // Deleting the entry on its own reports the failure, while clearing goes on and still resets the
  // row.
  must(clear_saved_brain_credentials(paths_, store_, "U1"));  // the entry failure is ignored
  EXPECT_EQ(row("U1"), (std::vector<std::string>{"0", "<null>", "<null>"}));
}

TEST_F(BrainCredentialsTest, RoundTripThroughTheSessionsSecretService) {
  auto store = platform::make_secret_service_store(std::chrono::seconds(10));
  // The process id keeps test runs going on at the same time from sharing an entry in the real
  // keyring.
  const std::string user = "sy-test-" + std::to_string(::getpid());
  auto probe = store->read(brain_credentials_entry(user));
  // Only an unreachable service skips the test. After another kind of read error it carries on,
  // and the steps below have to succeed.
  if (!probe && probe.error().kind == CredentialStoreFailure::kUnavailable) {
    SY_SKIP_WITHOUT("no Secret Service reachable: " + probe.error().message);
  }
  add_user(user, "2026-01-01T00:00:00Z");
  must(save_brain_credentials(paths_, *store, user, "me@example.com", "s3cret"));
  EXPECT_EQ(must(read_brain_credentials_from_keyring(*store, user)),
            (BrainCredentialSecret{"me@example.com", "s3cret"}));

  // The entry is removed outside the program: the payload alone signs in again.
  ASSERT_TRUE(store->remove(brain_credentials_entry(user)));
  auto loaded = must(load_saved_brain_credentials(paths_, *store));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->secret, (BrainCredentialSecret{"me@example.com", "s3cret"}));
  // Clears the row's saved state, and any entry left under this id, so the run does not leave one
  // in the user's keyring.
  must(clear_saved_brain_credentials(paths_, *store, user));
}

// A missing entry is a normal state: deleting it succeeds and reading it gives no value rather
// than an error.
TEST_F(BrainCredentialsTest, DeletingAMissingEntrySucceeds) {
  must(delete_brain_credentials_entry(store_, "nobody"));
  EXPECT_EQ(must(read_brain_credentials_from_keyring(store_, "nobody")), std::nullopt);
}

// Fields may come in either order and unknown ones are skipped whatever their type. A missing
// field, a non-string value or a repeated field is refused, even when the repeat has the same
// value. The messages are compared word for word.
TEST(BrainCredentialSecretJsonTest, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // "" = reads as {u, p}
  };
  const Case cases[] = {
      {R"({"username":"u","password":"p"})", ""},
      {R"({"password":"p","other":{"username":1},"username":"u","list":[null,true]})", ""},
      {R"({"username":"u"})", "missing field `password`"},
      {R"({"username":"u","password":"p","username":"u"})", "duplicate field `username`"},
      {R"({"username":"u","password":5})", "invalid type: integer, expected a string"},
      {R"({"username":"u","password":null})", "invalid type: null, expected a string"},
      {R"(["u","p"])", "invalid type: sequence, expected struct BrainCredentialSecret"},
      {R"("secret")", "invalid type: string, expected struct BrainCredentialSecret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto secret = read_brain_credential_secret_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(secret) << secret.error().message();
      EXPECT_EQ(*secret, (BrainCredentialSecret{"u", "p"}));
    } else {
      ASSERT_FALSE(secret);
      EXPECT_EQ(secret.error().message(), c.error);
    }
  }
  // Text after the closing brace is refused as well, although the object before it is complete.
  // Only the failure is checked here, not its message.
  EXPECT_FALSE(read_brain_credential_secret_json(R"({"username":"u","password":"p"} x)"));
}

}  // namespace
}  // namespace signalyard::storage
