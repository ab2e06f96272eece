/*
 * Runs the BRAIN login commands against a fake platform and checks what they return, what they
 * store and what they send. A login either finishes at once, saving user and credentials and
 * activating the workspace, or leaves a pending face check that the completing command polls until
 * it is answered, refused or timed out. The start-up command logs in with saved credentials or
 * checks the session already held. The tests share a fixture whose state, credential store and
 * manual clock stand for one running program, and a restart replaces just the in-memory session
 * and workspace user. Logins must come before the steps that rely on a saved user or a pending
 * check.
 */
#include "commands/brain_auth_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_state/brain_workspace.h"
#include "app_state/setup.h"
#include "common/base64.h"
#include "common/json/writer.h"
#include "common/log.h"
#include "storage/brain_credentials.h"
#include "storage/database.h"
#include "storage/storage_paths.h"
#include "support/brain_session.h"
#include "support/database.h"
#include "support/fake_app.h"
#include "support/memory_credential_store.h"
#include "wqb/session/client.h"

namespace signalyard::commands {
namespace {

using fakes::FakeAnswer;
using fakes::FakeBrainAccount;
using fakes::FakeBrainServer;
using testing::kPassword;
using testing::kUserId;
using testing::kUsername;
using testing::must;
using namespace std::chrono_literals;
namespace session = wqb::session;
namespace json = common::json;

// Gives the keys in the order the object holds them, so comparing the list checks the order the
// page receives as well as the names.
std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Each test gets a fresh instance: its own platform, data folder, credential store and clock, with
// one known account and nobody logged in.
class BrainAuthCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brain.add_account(testing::standard_account());
    state = std::make_shared<app_state::AppState>(
        must(app_state::setup_storage_in(dir.path() / "data", store)));
    // The configuration has to point at the fake server before the first login, and the session
    // manager has to run on the manual clock, or advancing that clock would not make sessions
    // expire.
    state->brain_api_config = testing::config_for(brain);
    state->brain_session_manager =
        std::make_shared<session::BrainSessionManager>(session::kDefaultExpiryMarginSecs, &clock);
  }

  // The assertion leaves this helper but not the calling test, which goes on with the account
  // unchanged and the failure recorded.
  void change_account(const std::function<void(FakeBrainAccount&)>& change) {
    ASSERT_TRUE(brain.update_account(kUsername, change));
  }
  Output login(const std::string& username = kUsername, const std::string& password = kPassword) {
    return run_brain_login(*state, sink, {username, password});
  }
  // Polls with the clock moved forward instead of sleeping.
  FaceCheckPolling instant_polling() {
    // The returned object keeps a pointer to the fixture through its wait function, so it must not
    // be used after the test. Its pauses are counted in waits.
    FaceCheckPolling polling;
    polling.wait = [this](std::chrono::milliseconds d) {
      ++waits;
      clock.advance(d);
      return true;
    };
    return polling;
  }
  // The password is what the form holds at this later moment and may differ from the one given to
  // login.
  Output complete(const FaceCheckPolling& polling, const std::string& password = kPassword) {
    return run_brain_complete_biometric_login(*state, sink, {kUsername, password}, polling);
  }
  // Simulates a restart: an empty holder and no ready workspace.
  void restart() {
    // Storage and the credential store stay as they are, so what an earlier login saved is still
    // there. Whoever holds the old manager's shared pointer keeps using the old one.
    state->brain_session_manager =
        std::make_shared<session::BrainSessionManager>(session::kDefaultExpiryMarginSecs, &clock);
    state->workspace_user_id = std::make_shared<app_state::WorkspaceUser>();
  }
  // Reads the storage's own record of the active workspace. It is separate from workspace_user_id,
  // the value in memory, so tests check both.
  std::optional<std::string> active_workspace_user() {
    auto active = must(state->storage.active_workspace->get());
    if (!active) return std::nullopt;
    return active->brain_user_id;
  }
  // Counts through a connection of its own, so it sees what the command has committed to the
  // bootstrap database.
  std::int64_t stored_users() {
    auto db = must(
        storage::open_encrypted_database(*state->storage.db_key, state->storage.bootstrap_db_path));
    return testing::query_int(db, "SELECT COUNT(*) FROM brain_users");
  }
  std::optional<storage::SavedBrainCredentials> saved() {
    return must(storage::load_saved_brain_credentials(state->storage, *store));
  }
  // Copies the shared pointer under the lock, so the caller can compare the session later without
  // holding the mutex. It is null when there is no session.
  std::shared_ptr<const session::BrainSession> held() {
    std::lock_guard lock(state->brain_session_manager->state_mutex);
    return state->brain_session_manager->state.session;
  }
  // Cuts the server's address off the last face-check URL, so a face check must have been demanded
  // first. The query stays on; callers that count or script requests cut it at the question mark.
  std::string face_check_path() {
    return brain.last_face_check_url().substr(brain.base_url().size());
  }

  FakeBrainServer brain;
  // Declared before the state, whose session manager holds a pointer to it, so the clock is
  // destroyed after that member.
  testing::ManualClock clock;
  testing::TempDir dir;
  std::shared_ptr<platform::InMemoryCredentialStore> store =
      std::make_shared<platform::InMemoryCredentialStore>();
  std::shared_ptr<app_state::AppState> state;
  notifications::NotificationSink sink;
  int waits = 0;
};

TEST_F(BrainAuthCommandsTest, LoginStoresTheUserSavesTrimmedCredentialsAndActivatesTheWorkspace) {
  // The padding is an ordinary space and an ideographic space (U+3000) after the name and a line
  // break after the password, so trimming must cover more than ASCII blanks.
  auto out = login("  ana@example.com \u3000", std::string(kPassword) + "\n");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(keys_of(*out),
            (std::vector<std::string>{"status", "authentication", "profile", "stored_user"}));
  EXPECT_EQ((*out)["status"], "authenticated");
  // Compared as text because the form of the number matters: the lifetime is 14400.0 here. The
  // comparison with 14400 further down is by value and would accept either form.
  EXPECT_EQ(json::dump((*out)["authentication"]),
            R"({"userId":"AB12345","tokenExpirySeconds":14400.0,)"
            R"("permissions":["BRAIN_LABS","CONSULTANT"]})");
  EXPECT_EQ((*out)["profile"]["telephone"], nullptr);
  EXPECT_EQ((*out)["profile"]["gender"], nullptr);
  EXPECT_EQ(keys_of((*out)["profile"]).size(), 16u);
  const Value& user = (*out)["stored_user"];
  EXPECT_EQ(keys_of(user),
            (std::vector<std::string>{"brainUserId", "email", "fullName", "approved", "verified",
                                      "permissions", "tokenExpirySeconds", "lastAuthenticatedAt",
                                      "lastSyncedAt"}));
  EXPECT_EQ(user["brainUserId"], kUserId);
  EXPECT_EQ(user["email"], kUsername);
  EXPECT_EQ(user["tokenExpirySeconds"], 14400);

  // The platform got the trimmed texts; the same texts were saved.
  const auto credentials =
      FakeBrainServer::basic_credentials(brain.requests_to("POST", "/authentication").at(0));
  EXPECT_EQ(credentials, std::make_pair(std::string(kUsername), std::string(kPassword)));
  // Read back through the storage layer, which shows that the saved entry can be found and decoded
  // again and not merely that a write took place.
  const auto kept = saved();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->brain_user_id, kUserId);
  EXPECT_EQ(kept->secret, (storage::BrainCredentialSecret{kUsername, kPassword}));
  EXPECT_EQ(stored_users(), 1);
  // A finished login sets both the stored record and the value in memory; the workspace guard must
  // then let calls through.
  EXPECT_EQ(active_workspace_user(), kUserId);
  EXPECT_EQ(state->workspace_user_id->get(), kUserId);
  EXPECT_TRUE(app_state::require_brain_workspace(*state));
}

// Whatever the umask: every file the program writes (databases with their side files, the key
// file, the logs, rotated or not) is 0600, and the data and log folders are 0700.
TEST_F(BrainAuthCommandsTest, FilesAfterALoginAndALogRotationAreTheOwnersAlone) {
  // With an empty mask the system takes no permission bits away, so a file comes out as 0600 here
  // only if the program asks for it. The mask belongs to the whole process and is put back once
  // the files exist.
  const mode_t umask_before = ::umask(0);
  testing::TempDir state_home;
  const auto log_dir = state_home / "com.norvath.signalyard" / "logs";
  common::LogOptions options;
  // Small enough that the ten records below, with the login's own, force at least one rotation.
  options.size_limit = 300;
  options.to_stdout = false;
  ASSERT_TRUE(common::init_logging(log_dir, options));
  ASSERT_TRUE(login());
  for (int i = 0; i < 10; ++i) common::logger("signalyard_lib::test")->info("record {}", i);
  common::shutdown_logging();
  // An open connection after a write keeps the side files in place.
  auto db = must(
      storage::open_encrypted_database(*state->storage.db_key, state->storage.bootstrap_db_path));
  testing::exec(db, "INSERT INTO bootstrap_meta VALUES ('k', 'v')");
  ::umask(umask_before);

  // Folders get a trailing slash, and rotated logs share one name because their time stamps differ
  // from run to run. That makes the result comparable with a fixed table.
  std::map<std::string, unsigned> modes;
  for (const auto& root : {dir / "data", log_dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits too, so a stray one of those would
    // also break the comparison.
    modes[root.filename().string() + "/"] = st.st_mode & 07777;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      // Looks at the entry itself: a symbolic link would be judged by its own mode, not by that of
      // its target.
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      std::string name = entry.path().filename().string();
      if (name.find("_20") != std::string::npos) name = "rotated log";  // time-stamped names
      modes[name + (entry.is_directory() ? "/" : "")] = st.st_mode & 07777;
    }
  }
  const std::string workspace = storage::workspace_file_name(kUserId);
  const std::map<std::string, unsigned> expected = {
      {"data/", 0700},
      {"logs/", 0700},
      {".db-key", 0600},
      {"app-bootstrap-encrypted.db", 0600},
      {"app-bootstrap-encrypted.db-wal", 0600},
      {"app-bootstrap-encrypted.db-shm", 0600},
      {workspace, 0600},
      {workspace + "-wal", 0600},  // the log of the kept connections
      {workspace + "-shm", 0600},
      {std::string(common::kLogFileName), 0600},
      {"rotated log", 0600},
  };
  // The maps must be equal as a whole, so an unexpected extra file fails the test just like a
  // wrong mode.
  EXPECT_EQ(modes, expected);
}

TEST_F(BrainAuthCommandsTest, FaceCheckDemandReturnsTheAbsoluteUrlAndStoresNothing) {
  change_account([](FakeBrainAccount& a) { a.face_check = true; });
  // Setting up the storage may already have put entries into the store, so the count is compared
  // with this one and not with zero.
  const auto entries_before = store->size();
  auto out = login();
  // A demand for a face check is a successful result with its own status, not an error, so the
  // page can open the URL.
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(keys_of(*out), (std::vector<std::string>{"status", "biometric_url"}));
  EXPECT_EQ((*out)["status"], "biometricRequired");
  const std::string url = (*out)["biometric_url"];
  // rfind with start position 0 can match nowhere but at the beginning, which makes this a test
  // for the prefix.
  EXPECT_EQ(url.rfind(brain.base_url() + "/authentication/persona?inquiry=", 0), 0u) << url;
  EXPECT_EQ(stored_users(), 0);
  EXPECT_EQ(store->size(), entries_before);
  EXPECT_EQ(active_workspace_user(), std::nullopt);
}

TEST_F(BrainAuthCommandsTest, RefusedLoginsReturnTheTextsForThePage) {
  change_account([](FakeBrainAccount& a) { a.locked = true; });
  EXPECT_EQ(login().error(), "账号已被锁定");
  change_account([](FakeBrainAccount& a) { a.locked = false; });

  brain.script("POST", "/authentication", FakeAnswer::with_status(500));
  EXPECT_EQ(login().error(), "Brain 服务暂时不可用（HTTP 500），请稍后重试");

  // Three spaces are trimmed to an empty password, which is still sent: the refusal comes from the
  // platform. The request checked below shows the empty password.
  EXPECT_EQ(login(kUsername, "   ").error(), "账号或密码错误");
  const auto last = brain.requests_to("POST", "/authentication").back();
  EXPECT_EQ(FakeBrainServer::basic_credentials(last)->second, "");
  EXPECT_EQ(stored_users(), 0);
}

TEST_F(BrainAuthCommandsTest, FailedCredentialSaveKeepsTheUserAndSessionButNoWorkspace) {
  // Writes start to fail only now, after the storage was set up. The login itself works, the user
  // is stored and the session kept; the failed save then stops the command before it activates the
  // workspace.
  store->fail_writes(
      platform::CredentialStoreError{platform::CredentialStoreFailure::kFailed, "keyring refused"});
  auto out = login();
  ASSERT_FALSE(out);
  // The text names the user whose credentials could not be saved and leaves out the store's own
  // reason, "keyring refused".
  EXPECT_EQ(out.error(), "failed to save Brain credentials for AB12345");
  EXPECT_EQ(stored_users(), 1);
  EXPECT_TRUE(held());
  EXPECT_EQ(state->workspace_user_id->get(), std::nullopt);
  auto guard = app_state::require_brain_workspace(*state);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message(), app_state::kWorkspaceNotReadyText);
}

TEST_F(BrainAuthCommandsTest, FaceCheckAnsweredLaterCompletesTheLogin) {
  change_account([](FakeBrainAccount& a) {
    a.face_check = true;
    // Three pending answers and the final one give the four POSTs and three waits checked below.
    a.face_check_pending_polls = 3;
  });
  ASSERT_TRUE(login());
  const std::string path = face_check_path();

  // The form now holds another password: the verified one of the pending login is kept.
  auto out = complete(instant_polling(), "typed-differently");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(keys_of(*out), (std::vector<std::string>{"authentication", "profile", "stored_user"}));
  EXPECT_EQ((*out)["stored_user"]["brainUserId"], kUserId);
  EXPECT_EQ(brain.count("POST", path.substr(0, path.find('?'))), 4u);
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(active_workspace_user(), kUserId);
  EXPECT_EQ(state->workspace_user_id->get(), kUserId);
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->secret.password, kPassword);
  {
    // The block ends the lock before held() is called, which takes the same mutex and would
    // otherwise wait for itself.
    std::lock_guard lock(state->brain_session_manager->state_mutex);
    const auto& s = state->brain_session_manager->state;
    EXPECT_FALSE(s.pending_biometric);
    EXPECT_TRUE(s.via_face_check);
    EXPECT_EQ(s.credentials, (session::BrainCredentials{kUsername, kPassword}));
  }
  // A face-check session is offered without the expiry test.
  const auto session = held();
  // 48 hours is far beyond the 14400 seconds (4 hours) of the token, so an expiry test would have
  // dropped this session.
  clock.advance(48h);
  EXPECT_EQ(session::current_brain_session(*state->brain_session_manager), session);
}

TEST_F(BrainAuthCommandsTest, FaceCheckStillPendingAtTheLimitTimesOut) {
  change_account([](FakeBrainAccount& a) {
    a.face_check = true;
    // More pending answers than the polling can use before its limit, so the time decides the
    // outcome.
    a.face_check_pending_polls = 1000;
  });
  ASSERT_TRUE(login());
  const std::string path = face_check_path();
  auto out = complete(instant_polling());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kFaceCheckTimeoutText);
  // Polls at 0, 5, ..., 300 seconds: the first 401 at 300 seconds ends it.
  EXPECT_EQ(brain.count("POST", path.substr(0, path.find('?'))), 61u);
  EXPECT_EQ(waits, 60);
  // A timeout drops the pending login as well, so completing again needs a new login first.
  EXPECT_EQ(session::pending_biometric_url(*state->brain_session_manager), std::nullopt);
  EXPECT_EQ(active_workspace_user(), std::nullopt);
}

TEST_F(BrainAuthCommandsTest, RefusedFaceCheckDropsThePendingLogin) {
  change_account([](FakeBrainAccount& a) { a.face_check = true; });
  struct Case {
    FakeAnswer answer;
    std::string text;
  };
  // The text depends on the body. With a visible body it has a colon after the label, then the
  // status and the body with its blanks kept, as in " x ". With a blank or missing body it is the
  // short form without the colon.
  const Case cases[] = {
      {FakeAnswer::text("forbidden", 403), "人脸认证失败，状态码:403，返回:forbidden"},
      {FakeAnswer::text(" \n ", 500), "人脸认证失败，状态码500"},
      {FakeAnswer::with_status(500), "人脸认证失败，状态码500"},
      {FakeAnswer::text(" x ", 404), "人脸认证失败，状态码:404，返回: x "},
  };
  for (const auto& c : cases) {
    // Each refusal drops the pending login, so each case needs a login of its own and gets a new
    // face-check URL, read again below.
    ASSERT_TRUE(login());
    const std::string path = face_check_path();
    brain.script("POST", path.substr(0, path.find('?')), c.answer);
    auto out = complete(instant_polling());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.text);
    EXPECT_EQ(session::pending_biometric_url(*state->brain_session_manager), std::nullopt);
  }
  EXPECT_EQ(stored_users(), 0);
}

TEST_F(BrainAuthCommandsTest, WithoutAPendingFaceCheckNothingIsSent) {
  // No login came before, so there is no URL to poll and the command must answer from its own
  // state.
  auto out = complete(instant_polling());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kNoPendingFaceCheckText);
  EXPECT_TRUE(brain.requests().empty());
}

TEST_F(BrainAuthCommandsTest, PendingFaceCheckSurvivesAConcurrentBrainCall) {
  change_account([](FakeBrainAccount& a) {
    a.face_check = true;
    // Two pending answers mean two waits, and so two attempts by the other task.
    a.face_check_pending_polls = 2;
  });
  ASSERT_TRUE(login());
  const auto url = session::pending_biometric_url(*state->brain_session_manager);

  // Another task needs BRAIN while the user is still in the browser.
  FaceCheckPolling polling = instant_polling();
  std::vector<std::string> other_task;
  // Copied before the replacement, since the new function captures polling by reference and would
  // otherwise call itself without end.
  const auto plain_wait = polling.wait;
  polling.wait = [&](std::chrono::milliseconds d) {
    // The call runs on a thread of its own while the polling thread waits for it. A lock that both
    // need must therefore not be held across the pause, or the test would hang here.
    auto guard = std::async(std::launch::async, [&] {
                   return app_state::require_brain_workspace(*state);
                 }).get();
    other_task.push_back(guard ? "ok" : guard.error().message());
    return plain_wait(d);
  };
  auto out = complete(polling);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(other_task, (std::vector<std::string>(2, session::kFaceCheckRequiredText)));
  // One POST means that the other task did not start a login of its own; a new one would have
  // brought a new face-check URL and made the one open in the browser useless.
  EXPECT_EQ(brain.count("POST", "/authentication"), 1u);
  EXPECT_EQ(brain.last_face_check_url(), url);
  EXPECT_TRUE(app_state::require_brain_workspace(*state));
}

TEST_F(BrainAuthCommandsTest, BootstrapWithNothingSavedSaysSoWithoutARequest) {
  auto out = run_brain_bootstrap_auth_state(*state, sink);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(json::dump(*out),
            R"({"authenticated":false,"autoLoggedIn":false,"hasSavedCredentials":false,)"
            R"("userId":null,"isConsultant":false,"isReferral":false,"biometricRequired":false,)"
            R"("biometricUrl":null})");
  EXPECT_TRUE(brain.requests().empty());
}

TEST_F(BrainAuthCommandsTest, BootstrapLogsInWithSavedCredentialsThenChecksTheHeldSession) {
  // The permission is in mixed case on purpose, and the result must still say isConsultant.
  change_account([](FakeBrainAccount& a) { a.permissions = {"Consultant", "REFERRAL"}; });
  ASSERT_TRUE(login());
  const auto verified_before = saved()->last_verified_at;
  restart();
  clock.advance(10s);

  // No session after the restart: the saved credentials log in.
  auto out = run_brain_bootstrap_auth_state(*state, sink);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(json::dump(*out),
            R"({"authenticated":true,"autoLoggedIn":true,"hasSavedCredentials":true,)"
            R"("userId":"AB12345","isConsultant":true,"isReferral":true,)"
            R"("biometricRequired":false,"biometricUrl":null})");
  EXPECT_EQ(state->workspace_user_id->get(), kUserId);
  EXPECT_NE(saved()->last_verified_at, verified_before) << "saved again";
  EXPECT_EQ(brain.count("POST", "/authentication"), 2u);

  // The held session is accepted by one GET /authentication.
  brain.clear_requests();
  out = run_brain_bootstrap_auth_state(*state, sink);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["authenticated"], true);
  // The flag tells that the saved credentials had to log in because no session was held. It stays
  // false when a held session is checked, and also further down, where that check leads to a
  // forced re-login.
  EXPECT_EQ((*out)["autoLoggedIn"], false);
  EXPECT_EQ((*out)["hasSavedCredentials"], true);
  EXPECT_EQ(brain.count("GET", "/authentication"), 1u);
  EXPECT_EQ(brain.count("POST", "/authentication"), 0u);

  // The platform forgot the session: one forced re-login, one repeated check.
  brain.expire_all_sessions();
  brain.clear_requests();
  out = run_brain_bootstrap_auth_state(*state, sink);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["authenticated"], true);
  EXPECT_EQ((*out)["autoLoggedIn"], false);
  EXPECT_EQ(brain.count("POST", "/authentication"), 1u);
  EXPECT_EQ(brain.count("GET", "/authentication"), 3u);  // check, re-login, check again
}

TEST_F(BrainAuthCommandsTest, BootstrapFoldsFailedAutomaticLoginsIntoTheResult) {
  ASSERT_TRUE(login());

  restart();
  // The saved password is now the wrong one. The refused login must not make the command fail: it
  // reports an unauthenticated state, and the saved credentials still count as present.
  change_account([](FakeBrainAccount& a) { a.password = "changed"; });
  auto out = run_brain_bootstrap_auth_state(*state, sink);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(json::dump(*out),
            R"({"authenticated":false,"autoLoggedIn":false,"hasSavedCredentials":true,)"
            R"("userId":null,"isConsultant":false,"isReferral":false,"biometricRequired":false,)"
            R"("biometricUrl":null})");

  // Puts the second case on an empty holder again, so that the saved credentials are used once
  // more.
  restart();
  change_account([](FakeBrainAccount& a) {
    a.password = kPassword;
    a.face_check = true;
  });
  out = run_brain_bootstrap_auth_state(*state, sink);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["authenticated"], false);
  EXPECT_EQ((*out)["hasSavedCredentials"], true);
  EXPECT_EQ((*out)["biometricRequired"], true);
  EXPECT_EQ((*out)["biometricUrl"], brain.last_face_check_url());
}

TEST_F(BrainAuthCommandsTest, CommandEntriesReadTheirArgumentsAndTheState) {
  testing::FakeApp app;
  // Builds a new call for each use and passes it to the entry point; a name that is neither of the
  // two compared runs the bootstrap command.
  const auto invoke = [&](const std::string& name, nlohmann::json args) {
    CommandCall call(name, std::move(args), app, state);
    if (name == "brain_login") return brain_login(call);
    if (name == "brain_complete_biometric_login") return brain_complete_biometric_login(call);
    return brain_bootstrap_auth_state(call);
  };
  // The extra key "x" must be ignored, since the login with this input succeeds below.
  const nlohmann::json input = {{"username", kUsername}, {"password", kPassword}, {"x", 1}};

  auto missing = invoke("brain_login", nlohmann::json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `input` for command `brain_login`: command brain_login missing "
            "required key input");
  // The input is there but has no password. The prefix alone is compared here, as the rest
  // describes the parsing failure in detail.
  auto bad = invoke("brain_login", {{"input", {{"username", kUsername}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("invalid args `input` for command `brain_login`: ", 0), 0u);
  auto wrong_type = invoke("brain_complete_biometric_login",
                           {{"input", {{"username", kUsername}, {"password", 5}}}});
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().rfind(
                "invalid args `input` for command `brain_complete_biometric_login`: ", 0),
            0u);
  // Arguments are read before anything else happens, so none of the three bad calls may have
  // reached the platform.
  EXPECT_TRUE(brain.requests().empty());

  auto out = invoke("brain_login", {{"input", input}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["status"], "authenticated");
  // The login above finished without a face check, so there is nothing to complete, although the
  // arguments are valid.
  EXPECT_EQ(invoke("brain_complete_biometric_login", {{"input", input}}).error(),
            kNoPendingFaceCheckText);
  auto bootstrap = invoke("brain_bootstrap_auth_state", nlohmann::json::object());
  ASSERT_TRUE(bootstrap) << bootstrap.error();
  EXPECT_EQ((*bootstrap)["authenticated"], true);
}

// Every login flow with every logger at its most verbose: no password, cookie value or
// Authorization header may reach the log.
TEST_F(BrainAuthCommandsTest, LoginFlowsLogNoSecrets) {
  const std::vector<std::string> targets = {
      std::string(common::log_targets::kRoot),
      std::string(common::log_targets::kHttp),
      std::string(common::log_targets::kCookies),
      std::string(common::log_targets::kCredentialStore),
      "signalyard_lib::wqb::session::manager",
      "signalyard_lib::wqb::session::client",
      "signalyard_lib::wqb::session::persistence",
      "signalyard_lib::commands::brain_auth",
      "signalyard_lib::storage::brain_credentials",
  };
  testing::TempDir logs;
  common::LogOptions options;
  options.to_stdout = false;
  ASSERT_TRUE(common::init_logging(logs.path(), options));
  // Raised to trace so that messages normally filtered out are searched as well. The levels are
  // put back at the end, because loggers are fetched by name and serve the later tests too.
  for (const auto& target : targets) common::logger(target)->set_level(spdlog::level::trace);

  // Password login, refused login, unreachable platform.
  ASSERT_TRUE(login());
  EXPECT_FALSE(login(kUsername, "wrong-password"));
  {
    const auto base = state->brain_api_config.api_base_url;
    {
      // The server lives just long enough to hand out an address. Once the inner block ends
      // nothing listens there, and the login below fails to connect.
      fakes::FakeHttpServer gone;
      state->brain_api_config.api_base_url = gone.base_url();
    }
    EXPECT_FALSE(login());
    // Put back before the client context is made, as the calls below must reach the fake platform
    // again.
    state->brain_api_config.api_base_url = base;
  }
  // A rejected call with a forced re-login, then an expired session with an automatic one.
  brain.route("GET", "/probe", [](FakeBrainServer&, const fakes::BrainCall& call) {
    return call.session ? FakeAnswer::json("{}") : FakeBrainServer::unauthorized();
  });
  const auto context = app_state::clone_brain_client_context(*state);
  const common::HttpRequest probe(common::HttpMethod::kGet,
                                  state->brain_api_config.api_base_url + "/probe");
  // Refuses one probe although the session is good, which leads to the forced re-login; the
  // repeated probe then reaches the route and succeeds.
  brain.script("GET", "/probe", FakeBrainServer::unauthorized());
  EXPECT_TRUE(session::call_brain_endpoint(context, "GET /probe", probe));
  // Five hours is past the token's four, so this time the program sees the expiry by its own clock
  // and logs in again.
  clock.advance(5h);
  EXPECT_TRUE(session::call_brain_endpoint(context, "GET /probe", probe));
  // Start-up after a restart, then a face check.
  restart();
  EXPECT_TRUE(run_brain_bootstrap_auth_state(*state, sink));
  change_account([](FakeBrainAccount& a) {
    a.face_check = true;
    a.face_check_pending_polls = 1;
  });
  ASSERT_TRUE(login());
  EXPECT_TRUE(complete(instant_polling()));

  common::shutdown_logging();
  for (const auto& target : targets) {
    common::logger(target)->set_level(common::default_log_level(target));
  }
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
    text += testing::read_bytes(entry.path());
  }
  // Without this check an empty log would pass the search below and prove nothing.
  ASSERT_NE(text.find("[auth]"), std::string::npos) << "the log was not captured";

  std::vector<std::string> secrets = {
      kPassword,
      "wrong-password",
      common::base64_encode(std::string(kUsername) + ":" + kPassword),
      "Authorization",
      "Basic ",
      "Cookie",
  };
  for (const auto& token : brain.issued_tokens()) secrets.push_back(token);
  // The steps above log in several times, so more than three tokens must have been issued. A
  // smaller number would mean that some of those logins did not happen and their logging was not
  // tested.
  ASSERT_GT(brain.issued_tokens().size(), 3u);
  for (const auto& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "the log holds " << secret;
  }
}

}  // namespace
}  // namespace signalyard::commands
