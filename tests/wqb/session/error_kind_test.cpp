// Every failure a caller must tell apart carries its kind from where it is born (the HTTP
// client, the session manager, the calling pattern), and keeps it under further context.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>

#include "common/error.h"
#include "common/http_client.h"
#include "support/brain_session.h"
#include "wqb/client/competition.h"
#include "wqb/session/client.h"
#include "wqb/session/manager.h"
#include "wqb/session/pinned_call.h"

namespace signalyard::wqb::session {
namespace {

using common::ErrorKind;
using fakes::FakeAnswer;
using fakes::FakeBrainServer;
using namespace std::chrono_literals;
using testing::kPassword;
using testing::kUsername;

// A fresh fake platform and session holder per case.
struct World : testing::BrainWorld {
  // A URL on 127.0.0.1 where nothing listens any more.
  static std::string dead_url() {
    // The server exists only to obtain a port that was just in use. The URL is built before the
    // local server is destroyed on return, so a later connection to it is refused.
    fakes::FakeHttpServer gone;
    return gone.url("/probe");
  }

  // The error of a password login that POST /authentication answers with `status`.
  common::Error login_answered(int status) {
    // The answer must be queued before the login below, which is the call that uses it up.
    brain.script("POST", "/authentication", FakeAnswer::json("{}", status));
    // The credentials are the right ones, so the scripted status is the only reason for the login
    // to fail.
    auto outcome = login_brain(*context.session_manager, context.config, {kUsername, kPassword});
    EXPECT_FALSE(outcome);
    // An unexpected success yields a default Error. The loop at the end recognises it by its empty
    // message, and the other producers follow the same convention.
    return outcome ? common::Error() : outcome.error();
  }

  // The error of the challenge endpoint when every call of it answers `status`.
  common::Error challenge_answered(int status) {
    // Without a session the call could end as rejected for lack of credentials, and the scripted
    // status would not be what is tested.
    sign_in();
    // The answer is queued three times so that a repeated call, such as the one after a first 401,
    // meets the same status again.
    brain.script("GET", "/competitions/challenge", FakeAnswer::json(R"({"detail":"x"})", status),
                 3);
    auto summary = client::fetch_challenge_leaderboard(context);
    EXPECT_FALSE(summary);
    return summary ? common::Error() : summary.error();
  }
};

// Each case is a function that provokes one failure in the World it is given and returns the
// error. The loop then checks the kind twice, on the error as returned and again under two layers
// of context.
TEST(ErrorKinds, EachFailureCarriesItsKindThroughTwoContextLayers) {
  struct Case {
    const char* what;
    std::function<common::Error(World&)> produce;
    ErrorKind kind;
  };
  // The same cause is provoked at several levels to show that the kind does not depend on the
  // entry point: a refused connection is kTransport from the bare client, the calling pattern and
  // the login alike, and a 429 is kRateLimited from both the endpoint and the login.
  const Case cases[] = {
      {"HTTP client: refused connection",
       [](World&) {
         auto client = common::HttpClient::create();
         auto response =
             client->send(common::HttpRequest(common::HttpMethod::kGet, World::dead_url()));
         return response ? common::Error() : response.error();
       },
       ErrorKind::kTransport},
      {"HTTP client: time-out",
       [](World& t) {
         // The scripted answer never arrives, so the 300 ms limit is what ends the call.
         t.brain.script("GET", "/probe", FakeAnswer::hanging());
         auto client = common::HttpClient::create();
         auto response = client->send(t.probe(300ms));
         return response ? common::Error() : response.error();
       },
       ErrorKind::kTimeout},
      {"HTTP client: stop requested",
       [](World& t) {
         std::stop_source stop;
         // The stop is requested before the send, so the result does not depend on timing.
         stop.request_stop();
         auto client = common::HttpClient::create();
         auto response = client->send(t.probe().set_stop_token(stop.get_token()));
         return response ? common::Error() : response.error();
       },
       ErrorKind::kAborted},
      {"HTTP client: invalid URL",
       [](World&) {
         auto client = common::HttpClient::create();
         // The URL has a scheme but no host, which must be told apart from a host that cannot be
         // reached.
         auto response = client->send(common::HttpRequest(common::HttpMethod::kGet, "http://"));
         return response ? common::Error() : response.error();
       },
       ErrorKind::kInvalidInput},
      {"calling pattern: refused connection",
       [](World& t) {
         // Signing in first leaves the dead address as the only thing that can fail.
         t.sign_in();
         auto response =
             call_brain_endpoint(t.context, "GET /probe",
                                 common::HttpRequest(common::HttpMethod::kGet, World::dead_url()));
         return response ? common::Error() : response.error();
       },
       ErrorKind::kTransport},
      {"calling pattern: time-out",
       [](World& t) {
         t.sign_in();
         t.brain.script("GET", "/probe", FakeAnswer::hanging());
         auto response = call_brain_endpoint(t.context, "GET /probe", t.probe(300ms));
         return response ? common::Error() : response.error();
       },
       ErrorKind::kTimeout},
      {"endpoint: 429", [](World& t) { return t.challenge_answered(429); },
       ErrorKind::kRateLimited},
      {"endpoint: 503", [](World& t) { return t.challenge_answered(503); },
       ErrorKind::kServerError},
      {"endpoint: 401 twice", [](World& t) { return t.challenge_answered(401); },
       ErrorKind::kRejected},
      {"endpoint: 404", [](World& t) { return t.challenge_answered(404); }, ErrorKind::kNotFound},
      {"calling pattern: pending face check",
       [](World& t) {
         // The account must ask for the face check before the login runs. That login is no error,
         // as it returns BiometricRequired; the failure appears only in the next call, which finds
         // the check still pending.
         t.brain.update_account(kUsername, [](fakes::FakeBrainAccount& a) { a.face_check = true; });
         auto outcome =
             login_brain(*t.context.session_manager, t.context.config, {kUsername, kPassword});
         EXPECT_TRUE(outcome && std::holds_alternative<BiometricRequired>(*outcome));
         auto response = call_brain_endpoint(t.context, "GET /probe", t.probe());
         return response ? common::Error() : response.error();
       },
       ErrorKind::kFaceCheck},
      {"calling pattern: no credentials for a re-login",
       [](World& t) {
         // There is no sign_in here on purpose: the session holder has neither a session nor
         // credentials to get one.
         auto response = call_brain_endpoint(t.context, "GET /probe", t.probe());
         return response ? common::Error() : response.error();
       },
       ErrorKind::kRejected},
      {"password login: 503", [](World& t) { return t.login_answered(503); },
       ErrorKind::kServerError},
      {"password login: 429", [](World& t) { return t.login_answered(429); },
       ErrorKind::kRateLimited},
      {"password login: wrong password",
       [](World& t) {
         auto outcome =
             login_brain(*t.context.session_manager, t.context.config, {kUsername, "wrong"});
         return outcome ? common::Error() : outcome.error();
       },
       ErrorKind::kRejected},
      {"password login: no answer",
       [](World& t) {
         // The address is changed in a copy, so the World's own configuration still points at the
         // fake platform.
         BrainApiConfig config = t.context.config;
         config.api_base_url = World::dead_url();
         auto outcome = login_brain(*t.context.session_manager, config, {kUsername, kPassword});
         return outcome ? common::Error() : outcome.error();
       },
       ErrorKind::kTransport},
      {"pinned call: another user's session",
       [](World& t) {
         t.sign_in();
         // The signed-in user has a different id from the pinned one, so the call is refused
         // although the session itself is good.
         const PinnedUser other{.user_id = "ZZ999", .other_user_text = "another user"};
         auto response =
             call_pinned_brain(t.context, other, RetryPolicy{}, "GET /probe", t.probe());
         return response ? common::Error() : response.error();
       },
       ErrorKind::kOtherUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new World for each case keeps queued answers, account changes and sessions from leaking
    // into the next one.
    World world;
    const common::Error born = c.produce(world);
    // An empty message means the producer met no failure. ASSERT leaves the whole test at this
    // point, so the cases after it do not run.
    ASSERT_FALSE(born.message().empty()) << "the call did not fail";
    EXPECT_TRUE(born.is(c.kind)) << "kind " << static_cast<int>(born.kind()) << ": "
                                 << born.full_text();
    const common::Error wrapped = born.context("inner layer").context("outer layer");
    EXPECT_TRUE(wrapped.is(c.kind)) << wrapped.full_text();
    // The message is that of the outermost layer only, so callers have to tell failures apart by
    // kind and not by message text.
    EXPECT_EQ(wrapped.message(), "outer layer");
  }
}

}  // namespace
}  // namespace signalyard::wqb::session
