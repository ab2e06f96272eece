/*
 * Checks when a held Brain session may still be used, which answers count as a rejected login, and
 * how a call recovers from one. The fixture joins a fake server, a hand-moved clock and a client
 * context; tests age the session through the clock, drop it on the server, or script an answer for
 * /probe. They then count login and probe requests, since those counts show that a rejection leads
 * to one login and at most one resend. Tests that need a session begin with sign_in, which also
 * leaves the context with credentials.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "support/brain_session.h"
#include "wqb/session/client.h"
#include "wqb/session/manager.h"

namespace signalyard::wqb::session {
namespace {

using fakes::BrainCall;
using fakes::FakeAnswer;
using fakes::FakeBrainServer;
using namespace std::chrono_literals;
using testing::kPassword;
using testing::kUsername;
using testing::ManualClock;

// A session built by hand, for the validity rule alone.
std::shared_ptr<const BrainSession> session_with(double expiry, const ManualClock& clock) {
  // The login time comes from the clock the manager also reads, so the session's age starts at
  // zero and grows only through clock.advance.
  auto session = std::make_shared<BrainSession>();
  session->user_id = "U1";
  session->token_expiry_secs = expiry;
  session->logged_in_at = clock.now_monotonic();
  return session;
}

// Each row installs a session, moves the clock and asks for the session back. The boundary is
// strict: a life of 14400 s leaves 300.5 s after 14099.5 s and is offered, but exactly 300 s after
// 14100 s and is not.
TEST(BrainSessionValidity, SessionIsOfferedOnlyWhileItsLifeIsAboveTheMargin) {
  struct Case {
    double expiry;
    std::chrono::nanoseconds elapsed;
    bool offered;
  };
  const Case cases[] = {
      {14400, 0ns, true},
      {14400, std::chrono::nanoseconds(14'099'500'000'000), true},  // 300.5 s left
      {14400, 14'100s, false},                                      // exactly 300 s left
      {14400, 20'000s, false},
      {300.5, 0ns, true},
      {300.0, 0ns, false},
      {-5, 0ns, false},  // a negative life counts as 0
      {std::nan(""), 0ns, false},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    BrainSessionManager manager(kDefaultExpiryMarginSecs, &clock);
    auto session = session_with(c.expiry, clock);
    install_brain_session(manager, session);
    clock.advance(c.elapsed);
    EXPECT_EQ(current_brain_session(manager) == session, c.offered)
        << "expiry " << c.expiry << " elapsed " << c.elapsed.count() << " ns";
  }
}

// A life of -1 would fail the expiry test at once, so getting the session back after 48 hours
// shows that via_face_check overrides it.
TEST(BrainSessionValidity, FaceCheckSessionSkipsTheExpiryTest) {
  ManualClock clock;
  BrainSessionManager manager(kDefaultExpiryMarginSecs, &clock);
  auto session = session_with(-1, clock);
  install_brain_session(manager, session);
  {
    std::lock_guard lock(manager.state_mutex);
    manager.state.via_face_check = true;
  }
  clock.advance(48h);
  EXPECT_EQ(current_brain_session(manager), session);
}

class BrainClientCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brain.add_account(testing::standard_account());
    // An endpoint of the tests' own: 200 with a live session, else the platform's 401.
    brain.route("GET", "/probe", [](FakeBrainServer&, const BrainCall& call) {
      // Without a live session the route refuses, so a 200 also proves that a new login took
      // effect. Scripted answers are used up before this route replies.
      if (!call.session) return FakeBrainServer::unauthorized();
      return FakeAnswer::json(R"({"ok":true})");
    });
  }

  // Signs in with the standard account and installs the session, as a login command would.
  std::shared_ptr<const BrainSession> sign_in() {
    auto outcome = login_brain(*context.session_manager, context.config, {kUsername, kPassword});
    EXPECT_TRUE(outcome) << outcome.error().message();
    auto session = std::get<std::shared_ptr<const BrainSession>>(*outcome);
    install_brain_session(*context.session_manager, session);
    return session;
  }

  common::HttpRequest probe() const {
    return common::HttpRequest(common::HttpMethod::kGet, context.config.api_base_url + "/probe");
  }

  std::size_t logins() const { return brain.count("POST", "/authentication"); }

  // Reads the stored pointer itself, not current_brain_session, so a session too old to be offered
  // is still seen.
  std::shared_ptr<const BrainSession> held() const {
    std::lock_guard lock(context.session_manager->state_mutex);
    return context.session_manager->state.session;
  }

  FakeBrainServer brain;
  ManualClock clock;
  // Must stay below brain and clock: members are initialized in declaration order, and context_for
  // is given both.
  BrainClientContext context = testing::context_for(brain, clock);
};

TEST_F(BrainClientCoreTest, TenCallersWithAnExpiredSessionCauseExactlyOneLogin) {
  // Holding the old session keeps its memory in use, so a new one cannot get the same address and
  // confuse the comparison below.
  const auto old = sign_in();
  clock.advance(14'200s);
  brain.expire_all_sessions();

  constexpr int kCallers = 10;
  std::latch start(kCallers);
  std::vector<std::shared_ptr<const BrainSession>> got(kCallers);
  std::vector<std::string> errors(kCallers);
  {
    // Leaving this scope joins the threads, so results are read only after every write. Each
    // thread writes just its own slot, which needs no lock.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto session = authorized_brain_session(context);
        if (session)
          got[i] = *session;
        else
          errors[i] = session.error().message();
      });
    }
  }
  EXPECT_EQ(logins(), 2u);  // the sign-in and one re-login
  // Ten equal pointers collapse into one entry; a caller with its own session, or a null from one
  // failed caller, would add a second.
  std::set<const BrainSession*> distinct;
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_TRUE(got[i]) << errors[i];
    distinct.insert(got[i].get());
  }
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_NE(got[0], old);
  EXPECT_EQ(held(), got[0]);
}

// The clock stands still, so only the scripted 401 can cause the second login. The sequence is
// probe, login, probe, and the last one reaches the route with the new session.
TEST_F(BrainClientCoreTest, RejectedCallLogsInOnceAndSendsAgain) {
  sign_in();
  brain.script("GET", "/probe", FakeBrainServer::unauthorized());
  auto response = call_brain_endpoint(context, "GET /probe", probe());
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(logins(), 2u);
  EXPECT_EQ(brain.count("GET", "/probe"), 2u);
}

TEST_F(BrainClientCoreTest, CallsRejectedTogetherCauseOneLogin) {
  sign_in();
  brain.expire_all_sessions();  // the platform forgot the session the client still holds
  constexpr int kCallers = 6;
  std::latch start(kCallers);
  std::vector<int> statuses(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto response = call_brain_endpoint(context, "GET /probe", probe());
        statuses[i] = response ? response->status : -1;
      });
    }
  }
  EXPECT_EQ(logins(), 2u);  // the sign-in and one re-login, not one per rejected caller
  for (int status : statuses) EXPECT_EQ(status, 200);
}

// The 401 is scripted twice, so the resend meets it as well. It comes back as an ordinary
// response, not an error, and starts no third probe.
TEST_F(BrainClientCoreTest, SecondRejectionIsFinalAfterExactlyOneRelogin) {
  sign_in();
  brain.script("GET", "/probe", FakeBrainServer::unauthorized(), 2);
  auto response = call_brain_endpoint(context, "GET /probe", probe());
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(logins(), 2u);
  EXPECT_EQ(brain.count("GET", "/probe"), 2u);
}

TEST_F(BrainClientCoreTest, ForbiddenWithoutAnAuthenticationPhraseIsNoRejection) {
  sign_in();
  brain.script("GET", "/probe",
               FakeAnswer::json(R"({"detail":"You do not have permission."})", 403));
  auto response = call_brain_endpoint(context, "GET /probe", probe());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 403);
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(brain.count("GET", "/probe"), 1u);
}

TEST_F(BrainClientCoreTest, ForbiddenWithAnAuthenticationPhraseIsARejection) {
  sign_in();
  brain.script(
      "GET", "/probe",
      FakeAnswer::json(R"({"detail":"Authentication credentials were not provided."})", 403));
  auto response = call_brain_endpoint(context, "GET /probe", probe());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(logins(), 2u);
}

// A 401 counts whatever the body says, a 403 only with a known phrase, and a 400 or 200 not even
// then. Matching minds case: either form of the first letter passes, all capitals do not.
TEST(BrainRejectionRule, StatusAndPhrases) {
  struct Case {
    std::uint16_t status;
    const char* body;
    bool rejected;
  };
  const Case cases[] = {
      {401, "", true},
      {401, "anything", true},
      {403, "身份认证失败：不正确的身份认证信息。", true},
      {403, R"({"detail":"authentication credentials were not provided"})", true},
      {403, "Your Authentication credentials expired", true},
      {403, "AUTHENTICATION CREDENTIALS", false},
      {403, "You do not have permission to perform this action.", false},
      {403, "", false},
      {400, "Authentication credentials", false},
      {200, "Authentication credentials", false},
      {500, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_brain_rejection(c.status, c.body), c.rejected) << c.status << " " << c.body;
  }
}

// The changed password makes the stored credentials stale, so the login after the 401 fails. The
// caller gets the login's error instead of the 401, and the probe is not resent.
TEST_F(BrainClientCoreTest, FailedReloginPassesItsTextAndKeepsTheOldSession) {
  const auto old = sign_in();
  brain.update_account(kUsername, [](fakes::FakeBrainAccount& a) { a.password = "changed"; });
  brain.script("GET", "/probe", FakeBrainServer::unauthorized());
  auto response = call_brain_endpoint(context, "GET /probe", probe());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "账号或密码错误");
  EXPECT_EQ(held(), old);
  EXPECT_EQ(brain.count("GET", "/probe"), 1u);
}

// No sign_in here, so the context has no credentials; the empty request list rules out a login
// attempt as well as a probe.
TEST_F(BrainClientCoreTest, WithoutCredentialsEveryAuthorizedCallFailsWithoutARequest) {
  auto session = authorized_brain_session(context);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "missing Brain credentials for automatic refresh");
  auto response = call_brain_endpoint(context, "GET /probe", probe());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "missing Brain credentials for automatic refresh");
  EXPECT_TRUE(brain.requests().empty());
}

TEST_F(BrainClientCoreTest, PendingFaceCheckIsNotReplacedByAnotherCall) {
  brain.update_account(kUsername, [](fakes::FakeBrainAccount& a) { a.face_check = true; });
  auto outcome = login_brain(*context.session_manager, context.config, {kUsername, kPassword});
  ASSERT_TRUE(outcome);
  const std::string url = std::get<BiometricRequired>(*outcome).biometric_url;

  // Even a forced refresh must not log in again, since the URL already handed out has to stay the
  // pending one.
  for (bool force : {false, true}) {
    auto session = refresh_brain_session(context, force);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), kFaceCheckRequiredText);
  }
  auto response = call_brain_endpoint(context, "GET /probe", probe());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), kFaceCheckRequiredText);
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(pending_biometric_url(*context.session_manager), url);
}

// Unlike a wrong password, a face check on re-login drops the old session. The aged clock triggers
// the login before anything is sent, hence no probe.
TEST_F(BrainClientCoreTest, ReloginThatMeetsTheFaceCheckLeavesNoSessionAndAPendingUrl) {
  sign_in();
  brain.update_account(kUsername, [](fakes::FakeBrainAccount& a) { a.face_check = true; });
  clock.advance(14'200s);
  auto response = call_brain_endpoint(context, "GET /probe", probe());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), kFaceCheckRequiredText);
  EXPECT_EQ(held(), nullptr);
  EXPECT_EQ(pending_biometric_url(*context.session_manager), brain.last_face_check_url());
  EXPECT_EQ(brain.count("GET", "/probe"), 0u);
}

TEST_F(BrainClientCoreTest, SendWithoutAnAnswerNamesTheLabel) {
  const auto session = sign_in();
  std::string dead_url;
  {
    // The server is destroyed at the end of this block, leaving a URL where nothing answers.
    fakes::FakeHttpServer gone;
    dead_url = gone.url("/probe");
  }
  auto response = send_brain_request(
      *session, common::HttpRequest(common::HttpMethod::kGet, dead_url), "GET /probe");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "failed to call GET /probe");
  EXPECT_GE(response.error().chain().size(), 2u);
}

// An unusual status is still a successful send. The byte FF is not valid UTF-8 and becomes U+FFFD,
// the bytes EF BF BD; the header is found despite its different case.
TEST_F(BrainClientCoreTest, SendKeepsStatusHeadersAndLossyBody) {
  const auto session = sign_in();
  brain.script(
      "GET", "/probe",
      FakeAnswer::bytes(std::string("ok\xff", 3), "text/plain", 418).header("X-Extra", "1"));
  auto response = send_brain_request(*session, probe(), "GET /probe");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 418);
  EXPECT_EQ(response->body, "ok\xEF\xBF\xBD");
  EXPECT_EQ(response->headers.get("x-extra"), "1");
}

}  // namespace
}  // namespace signalyard::wqb::session
