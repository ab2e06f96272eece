/*
 * Runs password logins against a fake BRAIN server and checks what goes on the wire, what the
 * caller gets back and what the session manager holds afterwards. An accepted login is POST
 * /authentication, then GET /authentication, then GET /users/{id}. Tests steer it by changing the
 * fake account or by scripting the answer of one route, then compare the outcome with the
 * manager's state. Success stores the credentials but leaves installing the session to the caller.
 * A face-check demand also counts as a successful result, with a different type inside, while a
 * refusal is an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "support/brain_session.h"
#include "wqb/session/manager.h"

namespace signalyard::wqb::session {
namespace {

using fakes::FakeAnswer;
using fakes::FakeBrainAccount;
using fakes::FakeBrainServer;
using testing::kPassword;
using testing::kUserId;
using testing::kUsername;
using testing::ManualClock;

// Each test gets its own server, clock and manager, so state left by one login is seen only by
// later logins in the same test.
class PasswordLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { brain.add_account(testing::standard_account()); }

  common::Result<BrainLoginOutcome> login(const std::string& username = kUsername,
                                          const std::string& password = kPassword) {
    return login_brain(manager, config, {username, password});
  }
  // ASSERT_TRUE returns from this helper only. If the account is unknown the test is marked failed
  // but its body carries on.
  void change_account(const std::function<void(FakeBrainAccount&)>& change) {
    ASSERT_TRUE(brain.update_account(kUsername, change));
  }
  // Copies the whole state under the mutex, so a test can look at several fields from one moment
  // without holding the lock. Calls to session functions therefore can't deadlock on a lock kept
  // by the test.
  BrainSessionState state() const {
    std::lock_guard lock(manager.state_mutex);
    return manager.state;
  }

  // Declaration order matters here: config is built from the running server, and manager takes the
  // address of clock. Both must be constructed before, and destroyed after, the members that use
  // them.
  FakeBrainServer brain;
  ManualClock clock;
  BrainApiConfig config = testing::config_for(brain);
  BrainSessionManager manager{kDefaultExpiryMarginSecs, &clock};
};

TEST_F(PasswordLoginTest, AcceptedLoginReadsTheSessionFactsAndStoresTheCredentials) {
  // Both statuses count as an accepted login. The second pass reuses the manager, so it also shows
  // that logging in again over stored credentials gives the same state.
  for (int status : {201, 200}) {
    change_account([&](FakeBrainAccount& a) { a.login_status = status; });
    // Drops the requests of the previous pass; otherwise the count of three below would be six on
    // the second one.
    brain.clear_requests();
    auto outcome = login();
    ASSERT_TRUE(outcome) << status << ": " << outcome.error().message();
    const auto& session = std::get<std::shared_ptr<const BrainSession>>(*outcome);
    EXPECT_EQ(session->user_id, kUserId);
    EXPECT_EQ(session->permissions, (std::vector<std::string>{"BRAIN_LABS", "CONSULTANT"}));
    EXPECT_EQ(session->token_expiry_secs, 14400.0);
    EXPECT_EQ(session->profile.id, kUserId);
    EXPECT_EQ(session->profile.email, kUsername);
    EXPECT_EQ(session->profile.telephone, std::nullopt);
    EXPECT_EQ(session->profile.genius_level, "GOLD");
    // The manual clock isn't advanced in this test, so the login time can be compared exactly.
    EXPECT_EQ(session->logged_in_at, clock.now_monotonic());

    const auto s = state();
    EXPECT_EQ(s.credentials, (BrainCredentials{kUsername, kPassword}));
    EXPECT_FALSE(s.via_face_check);
    EXPECT_FALSE(s.pending_biometric);
    EXPECT_EQ(s.session, nullptr) << "the caller installs the session";

    const auto requests = brain.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The order is part of the contract: the POST opens the session, the GET reads it back, and
    // the profile is asked for last because its path needs the user id.
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /authentication");
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /authentication");
    EXPECT_EQ(requests[2].method + " " + requests[2].path, "GET /users/AB12345");
  }
}

TEST_F(PasswordLoginTest, LoginSendsBasicCredentialsAndTheDefaultHeaders) {
  // A colon and non-ASCII letters in the password, outer spaces kept as given.
  const std::string password = " pa:ss wörd ";
  change_account([&](FakeBrainAccount& a) { a.password = password; });
  ASSERT_TRUE(login(kUsername, password));
  // Filtering by method separates the login POST from the later GET on the same path.
  const auto posts = brain.requests_to("POST", "/authentication");
  ASSERT_EQ(posts.size(), 1u);
  // Basic authentication joins name and password with a colon, so the decoder has to split at the
  // first one. The colon inside this password must end up in the second half.
  const auto credentials = FakeBrainServer::basic_credentials(posts[0]);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->first, kUsername);
  EXPECT_EQ(credentials->second, password);
  EXPECT_EQ(posts[0].body, "");
  // The loop covers the login POST and both reads, so a header set on just one kind of request
  // would fail here.
  for (const auto& request : brain.requests()) {
    EXPECT_EQ(request.header("Accept"), "application/json;version=2.0");
    EXPECT_EQ(request.header("Accept-Language"), "zh-CN,zh;q=0.9");
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");
    EXPECT_EQ(request.header("Pragma"), "no-cache");
    EXPECT_EQ(request.header("Origin"), "https://web.example.test");
    EXPECT_EQ(request.header("Referer"), "https://web.example.test/");
    EXPECT_NE(request.header("User-Agent")->find("Chrome/144.0.0.0"), std::string::npos);
  }
  // Only the login carries the password; the session travels by cookie.
  EXPECT_FALSE(brain.requests_to("GET", "/authentication")[0].header("Authorization"));
  EXPECT_TRUE(brain.requests_to("GET", "/authentication")[0].header("Cookie"));
}

// Scripts one answer to the login POST per case and checks the exact user-facing text. The account
// itself is valid, so only the scripted answer can cause the refusal.
TEST_F(PasswordLoginTest, RefusedLoginsGiveTheirTextsAndLeaveTheHolderAlone) {
  struct Case {
    const char* what;
    FakeAnswer answer;
    std::string text;
  };
  const std::string wrong = "账号或密码错误";
  // The lock text needs the upper-case code in a complete 403 body; other refusals fall back to
  // the wrong-password text. 429 and the 5xx cases are reported as a temporary outage with their
  // status. A face check needs the bare word persona as challenge, so one with parameters counts
  // as a wrong password, and an empty Location is treated like a missing one. An accepted status
  // with an unusable body is a parse failure.
  std::vector<Case> cases = {
      {"locked code", FakeAnswer::json(R"({"detail":"USER_ACCOUNT_LOCKED_OUT"})", 403),
       "账号已被锁定"},
      {"lower-case locked", FakeAnswer::json(R"({"detail":"account locked"})", 403), wrong},
      {"403 body cut short", FakeAnswer::json(R"({"detail":"LOCKED"})", 403), wrong},
      {"Basic challenge",
       FakeAnswer::json("{}", 401).header("WWW-Authenticate", "Basic realm=\"api\""), wrong},
      {"persona with parameters",
       FakeAnswer::json("{}", 401)
           .header("WWW-Authenticate", "persona realm=x")
           .header("Location", "/persona"),
       wrong},
      {"401 without challenge", FakeAnswer::json("{}", 401), wrong},
      {"persona, empty Location",
       FakeAnswer::json("{}", 401).header("WWW-Authenticate", "persona").header("Location", ""),
       "人脸认证链接缺失，请稍后重试"},
      {"persona, no Location", FakeAnswer::json("{}", 401).header("WWW-Authenticate", "persona"),
       "人脸认证链接缺失，请稍后重试"},
      {"404", FakeAnswer::json("{}", 404), wrong},
      {"304", FakeAnswer::with_status(304), wrong},
      {"500", FakeAnswer::with_status(500), "Brain 服务暂时不可用（HTTP 500），请稍后重试"},
      {"503", FakeAnswer::json("{}", 503), "Brain 服务暂时不可用（HTTP 503），请稍后重试"},
      {"429", FakeAnswer::json("{}", 429), "Brain 服务暂时不可用（HTTP 429），请稍后重试"},
      {"200 without permissions",
       FakeAnswer::json(R"({"user":{"id":"AB12345"},"token":{"expiry":14400}})", 200),
       "failed to parse POST /authentication response"},
      {"201 not JSON", FakeAnswer::text("welcome", 201),
       "failed to parse POST /authentication response"},
  };
  // Index 2 is the "403 body cut short" case, so a case inserted above it must move this index
  // too. Closing early leaves the body incomplete and no lock code can be read from it.
  cases[2].answer.close_after_bytes = 3;
  // The manager is shared by all cases. Since none of them logs in, any credentials or pending
  // login found in the state would come from the refusal just handled.
  for (const auto& c : cases) {
    brain.clear_requests();
    brain.script("POST", "/authentication", c.answer);
    auto outcome = login();
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().message(), c.text) << c.what;
    EXPECT_EQ(brain.requests().size(), 1u) << c.what << ": no GET after a refused login";
    const auto s = state();
    EXPECT_FALSE(s.credentials) << c.what;
    EXPECT_FALSE(s.pending_biometric) << c.what;
    EXPECT_FALSE(s.via_face_check) << c.what;
  }
}

// The demand arrives as a 401 whose challenge is persona in any letter case. The test checks both
// the returned URL and the pending login recorded in the manager.
TEST_F(PasswordLoginTest, FaceCheckDemandResolvesItsLocationAndRecordsThePendingLogin) {
  struct Case {
    const char* challenge;
    std::string location;
    std::string expected_url;
  };
  // A rooted path and a relative one are both resolved against the server's address with their
  // query kept, so "verify?x=1" becomes base URL plus "/verify?x=1". An absolute URL on another
  // host passes through unchanged.
  const Case cases[] = {
      {"PERSONA", "/persona/start?inquiry=abc&step=1",
       brain.base_url() + "/persona/start?inquiry=abc&step=1"},
      {"Persona", "verify?x=1", brain.base_url() + "/verify?x=1"},
      {"persona", "https://verify.example.test/flow?id=7", "https://verify.example.test/flow?id=7"},
  };
  for (const auto& c : cases) {
    // A session held before the demand is dropped at once.
    auto before = std::make_shared<BrainSession>();
    // Installing a session before each case makes the null check below meaningful on every pass,
    // since the previous demand has already emptied the slot.
    install_brain_session(manager, before);
    brain.script("POST", "/authentication",
                 FakeAnswer::json("{}", 401)
                     .header("WWW-Authenticate", c.challenge)
                     .header("Location", c.location));
    auto outcome = login();
    ASSERT_TRUE(outcome) << c.location << ": " << outcome.error().message();
    // The demand is carried in the success side of the result, so callers must look at which
    // alternative is held before using it.
    ASSERT_TRUE(std::holds_alternative<BiometricRequired>(*outcome));
    EXPECT_EQ(std::get<BiometricRequired>(*outcome).biometric_url, c.expected_url);
    const auto s = state();
    EXPECT_EQ(s.session, nullptr);
    EXPECT_TRUE(s.via_face_check);
    ASSERT_TRUE(s.pending_biometric);
    EXPECT_EQ(s.pending_biometric->biometric_url, c.expected_url);
    EXPECT_EQ(s.pending_biometric->username, kUsername);
    EXPECT_EQ(s.pending_biometric->password, kPassword);
    EXPECT_TRUE(s.pending_biometric->client);
    EXPECT_FALSE(s.credentials) << "a face-check demand leaves the re-login credentials alone";
    // The accessor must agree with the URL in the pending record, as it is what callers read
    // without taking the lock themselves.
    EXPECT_EQ(pending_biometric_url(manager), c.expected_url);
  }
}

// With face_check set, the fake account answers each login with a demand that has its own URL, so
// two logins can be told apart.
TEST_F(PasswordLoginTest, LaterDemandReplacesThePendingLoginAndAbandoningDropsIt) {
  change_account([](FakeBrainAccount& a) { a.face_check = true; });
  ASSERT_TRUE(login());
  const auto first = pending_biometric_url(manager);
  ASSERT_TRUE(login());
  const auto second = pending_biometric_url(manager);
  // Both optionals must hold a value before they are dereferenced in the comparison below.
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  clear_pending_biometric(manager);
  EXPECT_EQ(pending_biometric_url(manager), std::nullopt);
  EXPECT_TRUE(state().via_face_check) << "abandoning changes nothing else";
}

// Here the login POST is accepted and one of the two reads after it fails. The outer text names
// the read by its route, the inner one by the actual path, such as /users/AB12345.
TEST_F(PasswordLoginTest, EstablishmentFailuresNameTheFailingRead) {
  struct Case {
    const char* method;
    const char* path;
    FakeAnswer answer;
    std::string text;
  };
  // Each read fails once by status and once by content: a numeric user id where a string is
  // expected, and a profile that lacks required fields.
  const std::vector<Case> cases = {
      {"GET", "/authentication", FakeAnswer::with_status(500),
       "failed to call GET /authentication: GET /authentication returned error status"},
      {"GET", "/authentication", FakeAnswer::json(R"({"user":{"id":7}})"),
       "failed to call GET /authentication: failed to parse GET /authentication response"},
      {"GET", "/users/{id}", FakeBrainServer::not_found(),
       "failed to call GET /users/{user_id}: GET /users/AB12345 returned error status"},
      {"GET", "/users/{id}", FakeAnswer::json(R"({"id":"AB12345"})"),
       "failed to call GET /users/{user_id}: failed to parse GET /users/AB12345 response"},
  };
  for (const auto& c : cases) {
    // Unlike a face-check demand, a failed read must leave the earlier session in place. A new
    // object per case lets the pointer comparison prove it is that same session.
    auto previous = std::make_shared<BrainSession>();
    install_brain_session(manager, previous);
    brain.script(c.method, c.path, c.answer);
    auto outcome = login();
    ASSERT_FALSE(outcome) << c.text;
    EXPECT_EQ(outcome.error().message(), c.text);
    EXPECT_EQ(state().session, previous);
    // Credentials are stored only once the reads have succeeded, so an accepted POST alone is not
    // enough.
    EXPECT_FALSE(state().credentials);
  }
}

// The id is percent-encoded before it joins the path: "/" becomes %2F, the space %20 and "?" %3F.
// Unencoded, this id would climb out of /users and start a query. The session keeps the raw id.
TEST_F(PasswordLoginTest, UserIdIsOnePathSegment) {
  change_account([](FakeBrainAccount& a) { a.user_id = "../a b/?"; });
  auto outcome = login();
  ASSERT_TRUE(outcome) << outcome.error().message();
  const auto gets = brain.requests_to("GET", "/users/{id}");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].path, "/users/..%2Fa%20b%2F%3F");
  EXPECT_EQ(std::get<std::shared_ptr<const BrainSession>>(*outcome)->user_id, "../a b/?");
}

// An empty id would turn the profile path into /users/, a different resource, so the login stops
// before sending it.
TEST_F(PasswordLoginTest, EmptyUserIdIsRefusedBeforeAnyProfileRequest) {
  change_account([](FakeBrainAccount& a) { a.user_id = ""; });
  auto outcome = login();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "failed to call GET /users/{user_id}: failed to call GET /users/");
  EXPECT_EQ(brain.count("GET", "/users/{id}"), 0u);
}

TEST_F(PasswordLoginTest, UnreachablePlatformIsANetworkFailure) {
  {
    // The server is destroyed at the end of this block, which leaves an address where nothing
    // listens and makes the connection fail.
    fakes::FakeHttpServer gone;
    config.api_base_url = gone.base_url();
  }
  auto outcome = login();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Brain 登录网络请求失败，请检查网络后重试");
}

TEST_F(PasswordLoginTest, InvalidDefaultHeaderFailsBeforeAnyRequest) {
  // 0x7F is the DEL control character, which a header value may not contain. The client builder
  // rejects it by header name, and login wraps that same message.
  config.accept_language = std::string("zh\x7f");
  auto client = build_brain_http_client(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "invalid Accept-Language header in brain api config");
  auto outcome = login();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "failed to create Brain http client: invalid Accept-Language header in brain api "
            "config");
  EXPECT_TRUE(brain.requests().empty());

  // Starts from a fresh configuration, because the bad Accept-Language value would still make the
  // builder fail.
  config = testing::config_for(brain);
  config.user_agent = "Mozilla/5.0 (é)";  // bytes above 0x7F are allowed
  EXPECT_TRUE(build_brain_http_client(config));
}

// The connect and low-speed periods are both shorter than the 120-second total, so either can end
// a request before the total does.
TEST_F(PasswordLoginTest, ClientCarriesTheBrainTimeouts) {
  auto client = build_brain_http_client(config);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->options().connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(client->options().low_speed_time, std::chrono::seconds(60));
  EXPECT_EQ(client->options().low_speed_limit, 1);
  EXPECT_EQ(client->options().timeout, std::chrono::seconds(120));
}

TEST(BrainApiConfigDefaults, OverridesReplaceTheUrlsAndKeepTheHeaders) {
  const BrainApiConfig defaults;
  EXPECT_EQ(defaults.accept, "application/json;version=2.0");
  EXPECT_EQ(defaults.alpha_options_accept, "application/json;version=4.0");
  EXPECT_EQ(defaults.referer, defaults.origin + "/");
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(defaults.api_base_url.rfind("https://", 0), 0u);
  // Request paths begin with a slash, so a trailing one here would double it.
  EXPECT_NE(defaults.api_base_url.back(), '/');

  // Trailing slashes are stripped however many there are, and the referer is rebuilt from the
  // cleaned origin with exactly one. Empty arguments, as in the last check, keep the defaults.
  const auto custom = make_brain_api_config("http://127.0.0.1:9/", "http://127.0.0.1:8//");
  EXPECT_EQ(custom.api_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(custom.origin, "http://127.0.0.1:8");
  EXPECT_EQ(custom.referer, "http://127.0.0.1:8/");
  EXPECT_EQ(custom.user_agent, defaults.user_agent);
  EXPECT_EQ(make_brain_api_config("", ""), defaults);
}

}  // namespace
}  // namespace signalyard::wqb::session
