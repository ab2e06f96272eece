// The submission commands as the page calls them: by name through the dispatcher with the JSON
// argument object, against the fake platform, the poll's clock moving only when it waits. A
// rejection is the error object itself (its keys sorted at every level), which the bridge
// hands to the page unchanged.
#include "commands/alpha_submission_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/submit_fixture.h"
#include "common/json/writer.h"
#include "fakes/fake_brain_alphas.h"
#include "fakes/fake_brain_server.h"
#include "fakes/fake_brain_submissions.h"
#include "storage/database.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace signalyard::commands {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAnswer;
using fakes::FakeVerdict;

using testing::kSubmitUsername;
// The endpoint as the errors name it for A1, the id that submit() and poll() use by default.
constexpr const char* kPath = "/alphas/A1/submit";

// The page's two submission commands, by name through the dispatcher.
struct SubmitApp : testing::SubmitPlatform {
  std::string submit(const std::string& id = "A1") {
    return call("brain_submit_alpha", {{"alphaId", id}});
  }
  std::string poll(const std::string& id = "A1") {
    return call("brain_get_alpha_submit_result", {{"alphaId", id}});
  }
};

// Builds the rejection text for A1 with no checks. The status is pasted in as raw JSON, so "404"
// becomes a number and the default becomes null. The message is not escaped and must hold no
// quotes or backslashes.
std::string error_of(std::string message, const char* status = "null",
                     const char* endpoint = kPath) {
  return std::string("error: {\"alphaId\":\"A1\",\"checks\":null,\"endpoint\":\"") + endpoint +
         "\",\"message\":\"" + message + "\",\"selfCorrelated\":null,\"statusCode\":" + status +
         ",\"timeoutSeconds\":null}";
}

// The answer of a passing verdict. Its keys keep the order of the result's fields, unlike a
// rejection's sorted keys, so the two texts cannot be built by the same helper.
constexpr const char* kPassResult =
    R"({"checks":[{"name":"LOW_SHARPE","result":"PASS","limit":1.25,"value":1.9,"date":null,)"
    R"("message":null,"competitions":null},{"name":"SELF_CORRELATION","result":"PASS",)"
    R"("limit":0.7,"value":0.41,"date":null,"message":null,"competitions":null}],)"
    R"("selfCorrelated":{"schema":{"name":"selfCorrelated","title":"Self Correlated",)"
    R"("properties":[{"name":"id","title":"Id","propertyType":"string"},{"name":"correlation",)"
    R"("title":"Correlation","propertyType":"decimal"}]},"records":[{"id":"B7","name":"b7",)"
    R"("instrumentType":"EQUITY","region":"USA","universe":"TOP3000","correlation":0.41,)"
    R"("sharpe":1.5,"returns":0.1,"turnover":0.2,"fitness":1.1,"margin":0.0003}],"min":0.41,)"
    R"("max":0.41},"submitted":true})";

// The failing check has 0.83 and so does max, while the single record has 0.53. The maximum is
// therefore taken from the platform's answer and cannot be worked out from the records.
constexpr const char* kRefusalError =
    R"(error: {"alphaId":"A1","checks":[{"competitions":null,"date":null,"limit":1.25,)"
    R"("message":null,"name":"LOW_SHARPE","result":"PASS","value":1.9},{"competitions":null,)"
    R"("date":null,"limit":0.7,"message":null,"name":"SELF_CORRELATION","result":"FAIL",)"
    R"("value":0.83},{"competitions":null,"date":null,"limit":1.0,"message":null,)"
    R"("name":"LOW_FITNESS","result":"FAIL","value":0.53}],"endpoint":"/alphas/A1/submit",)"
    R"("message":"alpha submit failed","selfCorrelated":{"max":0.83,"min":0.53,"records":[)"
    R"({"correlation":0.53,"fitness":null,"id":"B7","instrumentType":"EQUITY","margin":null,)"
    R"("name":"b7","region":"USA","returns":null,"sharpe":1.9,"turnover":null,)"
    R"("universe":"TOP3000"}],"schema":{"name":"selfCorrelated","properties":[{"name":"id",)"
    R"("propertyType":"string","title":"Id"}],"title":"Self Correlated"}},"statusCode":403,)"
    R"("timeoutSeconds":null})";

// The last argument of add_alpha is the number of pending answers before the verdict. Three of
// them make four GETs with a pause between each two, and 5 s is the pause when the platform names
// none.
TEST(AlphaSubmitPoll, PendingAnswersThenTheVerdict) {
  SubmitApp pass;
  pass.submissions->add_alpha("A1", FakeVerdict::kPass, 3);
  EXPECT_EQ(pass.submit(), R"({"alphaId":"A1","statusCode":201,"accepted":true})");
  EXPECT_EQ(pass.poll(), kPassResult);
  EXPECT_EQ(pass.gets(), 4u);
  EXPECT_EQ(pass.pauses, (std::vector<std::chrono::milliseconds>{5s, 5s, 5s}));

  SubmitApp refusal;
  refusal.submissions->add_alpha("A1", FakeVerdict::kRefuse, 1);
  refusal.submit();
  EXPECT_EQ(refusal.poll(), kRefusalError);
}

// The platform's wish is held between 5 and 60 s: 2.5 rises to 5, 12 stays and 3600 falls to 60.
// Text that is no number counts as no wish and gives 5. Two pending answers make two equal pauses.
TEST(AlphaSubmitPoll, PauseFollowsRetryAfterBetweenFiveAndSixtySeconds) {
  struct Case {
    const char* retry_after;
    std::chrono::milliseconds pause;
  };
  for (const Case& c : {Case{"2.5", 5s}, Case{"12", 12s}, Case{"3600", 60s}, Case{"soon", 5s}}) {
    SubmitApp app;
    app.submissions->set_retry_after(c.retry_after);
    app.submissions->add_alpha("A1", FakeVerdict::kPass, 2);
    app.submit();
    EXPECT_EQ(app.poll(), kPassResult) << c.retry_after;
    EXPECT_EQ(app.pauses, (std::vector<std::chrono::milliseconds>{c.pause, c.pause}))
        << c.retry_after;
  }
}

// The limit is tested when a pending answer arrives, so a verdict that comes later than 900 s is
// still accepted.
TEST(AlphaSubmitPoll, TimesOutAtTheFirstPendingAnswerAfterNineHundredSeconds) {
  const std::string timed_out =
      R"(error: {"alphaId":"A1","checks":null,"endpoint":"/alphas/A1/submit",)"
      R"("message":"alpha submit polling timed out","selfCorrelated":null,"statusCode":200,)"
      R"("timeoutSeconds":900})";
  {
    // A pending answer at 899.5 s is followed by one more poll.
    SubmitApp app;
    app.submissions->add_alpha("A1", FakeVerdict::kPass, 2);
    app.submit();
    bool first = true;
    // The first wait jumps to 899.5 s, just under the limit, so the second pending answer is
    // followed by a 5 s pause. The third GET at 904.5 s brings the verdict. Returning true tells
    // the poll to go on.
    app.polling.wait = [&](std::chrono::milliseconds pause) {
      app.clock += first ? std::chrono::milliseconds(899'500) : pause;
      first = false;
      return true;
    };
    EXPECT_EQ(app.poll(), kPassResult);
    EXPECT_EQ(app.gets(), 3u);
  }
  {
    SubmitApp app;
    // A thousand pending answers are more than the poll can use up: 900 s in pauses of 5 s is 180
    // pauses, and the answer after the last one ends it at exactly 900 s.
    app.submissions->add_alpha("A1", FakeVerdict::kPass, 1000);
    app.submit();
    EXPECT_EQ(app.poll(), timed_out);
    EXPECT_EQ(app.clock - std::chrono::steady_clock::time_point{}, 900s);
  }
  {
    // A long Retry-After every time still ends by 960 s.
    SubmitApp app;
    app.submissions->set_retry_after("3600");
    app.submissions->add_alpha("A1", FakeVerdict::kPass, 1000);
    app.submit();
    EXPECT_EQ(app.poll(), timed_out);
    // A pause may begin just below 900 s and lasts at most 60 s, which gives the upper bound of
    // 960 s.
    EXPECT_LE(app.clock - std::chrono::steady_clock::time_point{}, 960s);
  }
}

// The limit counts from before the session check: a re-login there that takes 100 s of the
// clock leaves 800 s of pending answers, and the time-out names the limit in force.
TEST(AlphaSubmitPoll, TheLimitIncludesTheSessionCheck) {
  struct Case {
    std::chrono::seconds limit;
    const char* timeout_seconds;
  };
  for (const Case& c : {Case{900s, "900"}, Case{300s, "300"}}) {
    SubmitApp app;  // no session yet: the poll's session check logs in
    app.polling.limit = c.limit;
    // The login's last request (the profile) is where the 100 s pass.
    app.brain.route("GET", "/users/{user_id}",
                    [&app](fakes::FakeBrainServer& brain, const fakes::BrainCall& call) {
                      // The replaced route still refuses a call without a session, as a profile
                      // request has to follow the login.
                      if (!call.session) return fakes::FakeBrainServer::unauthorized();
                      {
                        // The poll reads the same clock, so it is moved under its mutex.
                        std::lock_guard lock(app.clock_mutex);
                        app.clock += 100s;
                      }
                      // The answer is the account's usual profile, so the login succeeds and its
                      // 100 s are the sole difference.
                      return FakeAnswer::json(
                          fakes::FakeBrainServer::profile_body(*brain.account(kSubmitUsername)));
                    });
    // A blank 200 is a pending answer. Scripting it directly means that the alpha need not be
    // added or submitted, which would log in before the poll does.
    app.brain.script("GET", "/alphas/{id}/submit", FakeAnswer::with_status(200), 1000);
    EXPECT_EQ(app.poll(),
              std::string(R"(error: {"alphaId":"A1","checks":null,"endpoint":"/alphas/A1/submit",)"
                          R"("message":"alpha submit polling timed out","selfCorrelated":null,)"
                          R"("statusCode":200,"timeoutSeconds":)") +
                  c.timeout_seconds + "}")
        << c.timeout_seconds;
    EXPECT_EQ(app.logins(), 1u) << c.timeout_seconds;
    EXPECT_EQ(app.clock - std::chrono::steady_clock::time_point{}, c.limit) << c.timeout_seconds;
    // With a limit of 900 s, 800 s of waiting remain, or 160 pauses of 5 s and 161 GETs. With 300
    // s it is 200 s, or 40 pauses and 41 GETs. The last GET has no pause after it because it times
    // out.
    std::chrono::milliseconds waited{0};
    for (auto pause : app.pauses) waited += pause;
    EXPECT_EQ(waited, c.limit - 100s) << c.timeout_seconds;
    EXPECT_EQ(app.gets(), app.pauses.size() + 1) << c.timeout_seconds;
  }
}

TEST(AlphaSubmitPoll, FinalAnswersOtherThanTheVerdicts) {
  struct Case {
    FakeAnswer answer;
    std::string expected;
  };
  const std::string readable = R"({"is":{"checks":[]}})";
  // The status decides first, then the body. A readable 202 is an answer with submitted false and
  // no error, while a readable 403 is a refusal, with an empty list when checks are missing. The
  // JSON value null can be parsed but holds no verdict, so it is reported as a parse failure with
  // the body quoted.
  const Case cases[] = {
      // 200 with Retry-After is pending whatever its body; so is a blank one without it.
      {FakeAnswer::json(readable).header("Retry-After", "1"), kPassResult},
      {FakeAnswer::text(" \r\n\t "), kPassResult},
      // A readable 200 is the verdict "submitted", whatever its checks say.
      {FakeAnswer::json(R"({"is":{"checks":[{"name":"LOW_SHARPE","result":"FAIL"}]}})"),
       R"({"checks":[{"name":"LOW_SHARPE","result":"FAIL","limit":null,"value":null,)"
       R"("date":null,"message":null,"competitions":null}],"selfCorrelated":null,)"
       R"("submitted":true})"},
      {FakeAnswer::json(readable, 202), R"({"checks":[],"selfCorrelated":null,"submitted":false})"},
      {FakeAnswer::json("null"),
       error_of("failed to parse /alphas/A1/submit response: null", "200")},
      {FakeAnswer::with_status(404),
       error_of("alpha submit polling returned unexpected empty response", "404")},
      {FakeAnswer::json(R"({"is":{}})", 403),
       R"(error: {"alphaId":"A1","checks":[],"endpoint":"/alphas/A1/submit",)"
       R"("message":"alpha submit failed","selfCorrelated":null,"statusCode":403,)"
       R"("timeoutSeconds":null})"},
  };
  for (const Case& c : cases) {
    SubmitApp app;
    app.submissions->add_alpha("A1", FakeVerdict::kPass, 0);
    app.submit();
    // The scripted answer is served before the platform's own. Where the pass result is expected,
    // the scripted one was taken as pending and the next GET brought the verdict.
    app.brain.script("GET", "/alphas/{id}/submit", c.answer);
    EXPECT_EQ(app.poll(), c.expected) << c.answer.status << " " << c.answer.body;
  }
  // An alpha that exists but was not submitted gets a blank 404, which ends the poll with an error
  // and not with more waiting.
  SubmitApp never_posted;
  never_posted.submissions->add_alpha("A1", FakeVerdict::kPass, 0);
  EXPECT_EQ(never_posted.poll(),
            error_of("alpha submit polling returned unexpected empty response", "404"));
}

// The id must stay one path segment. Unencoded, the slash would split it in two, and ".." would be
// resolved as a step up, turning /alphas/../submit into /submit.
TEST(AlphaSubmitPoll, TheIdTravelsAsOneEncodedPathSegment) {
  SubmitApp app;
  app.submissions->add_alpha("a/b", FakeVerdict::kPass, 0);
  EXPECT_EQ(app.submit("a/b"), R"({"alphaId":"a/b","statusCode":201,"accepted":true})");
  EXPECT_EQ(app.poll("a/b"), kPassResult);
  // An id the platform does not know: the messages keep the id as the page gave it.
  EXPECT_EQ(app.poll(".."),
            R"(error: {"alphaId":"..","checks":null,"endpoint":"/alphas/../submit",)"
            R"("message":"alpha submit polling returned unexpected empty response",)"
            R"("selfCorrelated":null,"statusCode":404,"timeoutSeconds":null})");
  std::vector<std::string> paths;
  // Keeps the submit calls and drops the login's requests, which would otherwise stand in the list
  // as well.
  for (const auto& request : app.brain.requests()) {
    if (request.path.ends_with("/submit")) paths.push_back(request.method + " " + request.path);
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"POST /alphas/a%2Fb/submit", "GET /alphas/a%2Fb/submit",
                                      "GET /alphas/%2E%2E/submit"}));
}

// An overload says nothing about the submission already made, so the poll asks again. Three
// overloaded answers in a row end it, with a message that the result is not confirmed yet.
TEST(AlphaSubmitPoll, OverloadIsRetriedAndNeverAVerdict) {
  SubmitApp once;
  once.submissions->add_alpha("A1", FakeVerdict::kPass, 0);
  once.submit();
  once.brain.script("GET", "/alphas/{id}/submit", FakeAnswer::with_status(503));
  EXPECT_EQ(once.poll(), kPassResult);
  EXPECT_EQ(once.gets(), 2u);

  SubmitApp thrice;
  thrice.submissions->add_alpha("A1", FakeVerdict::kPass, 0);
  thrice.submit();
  thrice.brain.script("GET", "/alphas/{id}/submit", FakeAnswer::text("bad gateway", 502), 3);
  EXPECT_EQ(thrice.poll(),
            error_of("Brain 服务暂时不可用（HTTP 502），提交结果尚未确认，请稍后刷新该 Alpha 查看",
                     "502"));
  EXPECT_EQ(thrice.gets(), 3u);

  // A retry is never waited for past the limit: at 896 s, a 503 asking for 10 s ends the wait.
  SubmitApp late;
  late.submissions->add_alpha("A1", FakeVerdict::kPass, 1);
  late.submit();
  // Whatever pause is asked for, this one wait takes the clock to 896 s. The 503 then wants 10 s
  // more, which would reach 906 s and pass the limit of 900 s, so the poll ends after two GETs.
  late.polling.wait = [&late](std::chrono::milliseconds) {
    late.clock += 896s;
    return true;
  };
  // Scripted answers are served in the order they are added: the pending one leads to the wait,
  // and the 503 meets the moved clock.
  late.brain.script("GET", "/alphas/{id}/submit",
                    FakeAnswer::with_status(200).header("Retry-After", "1"));
  late.brain.script("GET", "/alphas/{id}/submit",
                    FakeAnswer::with_status(503).header("Retry-After", "10"));
  EXPECT_EQ(late.poll(),
            error_of("Brain 服务暂时不可用（HTTP 503），提交结果尚未确认，请稍后刷新该 Alpha 查看",
                     "503"));
  EXPECT_EQ(late.gets(), 2u);
}

TEST(AlphaSubmitPoll, AReloginWithoutAnswerIsRetriedLikeAMissingAnswer) {
  // The platform rejects the poll's session; the re-login's own request then gets no readable
  // answer (the connection closes before the body), or a refusal of the saved password.
  FakeAnswer reset = FakeAnswer::json(R"({"detail":"x"})", 201);
  // The login answers with status 201 but not one byte of its body arrives, so it can be neither
  // used nor taken as a refusal.
  reset.close_after_bytes = 0;
  struct Case {
    FakeAnswer login;
    int times;
    std::string expected;
    std::size_t gets;
  };
  // One lost login costs one more GET, and three in a row use up the attempts. A refused password
  // ends the poll at the first GET, since the same password would be refused again.
  const Case cases[] = {
      {reset, 1, kPassResult, 2},
      {reset, 3,
       error_of("failed to call /alphas/A1/submit: failed to parse POST /authentication response"),
       3},
      {FakeAnswer::text("Unauthorized", 401), 1,
       error_of("failed to call /alphas/A1/submit: 账号或密码错误"), 1},
  };
  for (const Case& c : cases) {
    SubmitApp app;
    app.submissions->add_alpha("A1", FakeVerdict::kPass, 0);
    app.submit();
    // The session is rejected as many times as the login is scripted to fail, so those attempts
    // all go through the re-login.
    app.brain.script("GET", "/alphas/{id}/submit", fakes::FakeBrainServer::unauthorized(), c.times);
    app.brain.script("POST", "/authentication", c.login, c.times);
    EXPECT_EQ(app.poll(), c.expected) << c.login.status << " x" << c.times;
    EXPECT_EQ(app.gets(), c.gets) << c.login.status << " x" << c.times;
    // A pause lies between two attempts and none follows the last, so the pauses are one fewer
    // than the GETs.
    EXPECT_EQ(app.pauses.size(), c.gets - 1) << c.login.status << " x" << c.times;
  }
}

TEST(AlphaSubmitPoll, FaceCheckReloginEndsAtOnceAndExitStopsTheWait) {
  SubmitApp face;
  face.submissions->add_alpha("A1", FakeVerdict::kPass, 2);
  face.submit();
  face.brain.update_account(kSubmitUsername,
                            [](fakes::FakeBrainAccount& a) { a.face_check = true; });
  // With its sessions gone, the poll's GET is rejected and the re-login runs into the face check.
  // A person has to pass that, so the poll must not retry it.
  face.brain.expire_all_sessions();
  const std::string out = face.poll();
  EXPECT_NE(out.find("failed to call /alphas/A1/submit: "), std::string::npos) << out;
  EXPECT_EQ(face.gets(), 1u);
  EXPECT_TRUE(face.pauses.empty());

  SubmitApp exiting;
  exiting.submissions->add_alpha("A1", FakeVerdict::kPass, 5);
  exiting.submit();
  // A wait that returns false means the program is exiting. The poll then gives up as aborted,
  // although pending answers remain.
  exiting.polling.wait = [](std::chrono::milliseconds) { return false; };
  EXPECT_EQ(exiting.poll(), error_of("failed to call /alphas/A1/submit: request aborted"));
  EXPECT_EQ(exiting.gets(), 1u);

  // The program's exit cuts a real 5 s pause short: the call answers and sends nothing more.
  SubmitApp real;
  real.use_real_clock();
  real.submissions->add_alpha("A1", FakeVerdict::kPass, 100);
  real.submit();
  auto reply = real.start("brain_get_alpha_submit_result", {{"alphaId", "A1"}});
  // Waits up to 10 s for the first GET, after which the poll is at, or about to enter, its real
  // pause. Stopping earlier could end the call before it had asked at all.
  for (int i = 0; i < 1000 && real.gets() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(real.gets(), 1u);
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(real.runtime.shutdown(10s));
  // Less than 2 s is well below the 5 s pause, so a shutdown that merely waited for the pause to
  // end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  // A wait of 0 s only looks: the reply must already be there when the shutdown returns, not
  // arrive some time after it.
  ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(SubmitApp::describe(reply.get()),
            error_of("failed to call /alphas/A1/submit: request aborted"));
  // Leaves time for a stray GET to show up before the count is read again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(real.gets(), 1u);
}

// A post is repeated only after a rejected session. An overloaded answer is reported at once,
// because the platform may have taken the submission before it failed.
TEST(AlphaSubmit, PostAnswers) {
  struct Case {
    std::vector<FakeAnswer> answers;
    std::string expected;
    std::size_t posts;
  };
  // A 201 means accepted even if its body cannot be read. A 401 leads to one login and one repeat,
  // and a second 401 is final. A 503 counts as an overload even when its body looks like a
  // refusal, whereas a 400 or 403 with a readable body is a rejection with its checks.
  const Case cases[] = {
      {{FakeAnswer::text("{not json", 201)},
       R"({"alphaId":"A1","statusCode":201,"accepted":true})",
       1},
      {{fakes::FakeBrainServer::unauthorized(), FakeAnswer::with_status(201)},
       R"({"alphaId":"A1","statusCode":201,"accepted":true})",
       2},
      {{FakeAnswer::text("Unauthorized", 401), FakeAnswer::text("Unauthorized", 401)},
       error_of("alpha submit returned unexpected response: Unauthorized", "401"),
       2},
      {{FakeAnswer::with_status(429)},
       error_of("Brain 服务暂时不可用（HTTP 429），请稍后重试", "429"),
       1},
      {{FakeAnswer::text("down", 503)},
       error_of("Brain 服务暂时不可用（HTTP 503），请稍后重试", "503"),
       1},
      {{FakeAnswer::json(fakes::kFakeSubmitRefusalBody, 503)},
       error_of("Brain 服务暂时不可用（HTTP 503），请稍后重试", "503"),
       1},
      {{FakeAnswer::text(" \n", 200)},
       error_of("alpha submit returned unexpected status", "200"),
       1},
      {{FakeAnswer::json(R"({"is":{}})", 403)},
       R"(error: {"alphaId":"A1","checks":[],"endpoint":"/alphas/A1/submit",)"
       R"("message":"alpha submit rejected","selfCorrelated":null,"statusCode":403,)"
       R"("timeoutSeconds":null})",
       1},
      {{FakeAnswer::json(R"({"is":{"checks":[],"selfCorrelated":null}})", 400)},
       R"(error: {"alphaId":"A1","checks":[],"endpoint":"/alphas/A1/submit",)"
       R"("message":"alpha submit rejected","selfCorrelated":null,"statusCode":400,)"
       R"("timeoutSeconds":null})",
       1},
  };
  for (const Case& c : cases) {
    SubmitApp app;
    app.submissions->add_alpha("A1", FakeVerdict::kPass, 0);
    ASSERT_EQ(app.submit("A0").substr(0, 6), "error:");  // logs in first
    const std::size_t logins = app.logins();
    // Empties the request record after the first login, so the counts below cover this submission
    // alone.
    app.brain.clear_requests();
    for (const auto& answer : c.answers) app.brain.script("POST", "/alphas/{id}/submit", answer);
    EXPECT_EQ(app.submit(), c.expected) << c.answers.front().status;
    EXPECT_EQ(app.posts(), c.posts) << c.answers.front().status;
    // The cases with two answers are those that begin with a 401, and they need one login between
    // the two posts.
    EXPECT_EQ(app.logins(), c.answers.size() == 2 ? 1u : 0u) << c.answers.front().status;
    (void)logins;
  }
}

// The guard, the argument check and the check for an empty id all come before any submit call.
TEST(AlphaSubmit, GuardArgumentsAndEmptyIdSendNothing) {
  SubmitApp other;
  other.state->workspace_user_id->set("ZZ999");
  // The guard fails before there is a call to name, so the endpoint is "brain_ready" and the
  // status is null.
  const std::string guard =
      error_of("当前 Brain 工作区和登录账号不一致，请重新验证 Brain 账号", "null", "brain_ready");
  EXPECT_EQ(other.submit(), guard);
  EXPECT_EQ(other.poll(), guard);
  // An argument the page did not send is the plain text every command gives.
  for (const char* name : {"brain_submit_alpha", "brain_get_alpha_submit_result"}) {
    // Argument names are case-sensitive, so "alphaID" counts as missing. The workspace is still
    // the wrong one here, and getting the argument error shows that arguments are read before the
    // guard runs.
    const std::string out = other.call(name, {{"alphaID", "A1"}});
    EXPECT_TRUE(
        out.starts_with(fmt::format("error: invalid args `alphaId` for command `{}`: ", name)))
        << out;
  }
  EXPECT_EQ(other.posts() + other.gets(), 0u);

  SubmitApp empty;
  EXPECT_EQ(empty.submit(""),
            R"(error: {"alphaId":"","checks":null,"endpoint":"/alphas//submit",)"
            R"("message":"Alpha ID 不能为空","selfCorrelated":null,"statusCode":null,)"
            R"("timeoutSeconds":null})");
  // Not even a login was sent, so the id is checked before the session.
  EXPECT_TRUE(empty.brain.requests().empty());
}

// Calls the handlers without the dispatcher to see both halves of their error: the plain message
// and the object made for the page.
TEST(AlphaSubmit, EntriesRejectWithTheErrorObject) {
  SubmitApp app;
  app.state->workspace_user_id->set("ZZ999");
  const std::pair<std::string, Handler> entries[] = {
      {"brain_submit_alpha", brain_submit_alpha},
      {"brain_get_alpha_submit_result", brain_get_alpha_submit_result}};
  for (const auto& [name, handler] : entries) {
    CommandCall call(name, nlohmann::json{{"alphaId", "A1"}}, app.app, app.state);
    const Output out = handler(call);
    ASSERT_FALSE(out) << name;
    // The error is itself a string with more beside it. The cast picks the plain message for the
    // comparison.
    EXPECT_EQ(static_cast<const std::string&>(out.error()),
              "当前 Brain 工作区和登录账号不一致，请重新验证 Brain 账号");
    ASSERT_TRUE(out.error().object) << name << ": " << static_cast<const std::string&>(out.error());
    EXPECT_EQ("error: " + common::json::dump(*out.error().object),
              error_of("当前 Brain 工作区和登录账号不一致，请重新验证 Brain 账号", "null",
                       "brain_ready"));
  }
  CommandCall missing("brain_submit_alpha", nlohmann::json::object(), app.app, app.state);
  const Output out = brain_submit_alpha(missing);
  ASSERT_FALSE(out);
  // A missing argument has no object, which is why the page sees plain text for it.
  EXPECT_FALSE(out.error().object);
  EXPECT_EQ(app.posts() + app.gets(), 0u);
}

// The page words its toast by the kind beside the message: the platform's refusal (the verdict
// with its checks), the poll's own time limit and failed calls are told apart without their
// English texts.
TEST(AlphaSubmit, EveryRejectionCarriesTheKindOfItsFailure) {
  using common::ErrorKind;
  // None when the command gave no rejection.
  const auto kind_of = [](SubmitApp& app, const char* name) -> std::optional<ErrorKind> {
    // The reply is waited for with a bound of 60 s, so a command that does not answer is reported
    // by name before get() could block on it.
    auto reply = app.start(name, {{"alphaId", "A1"}});
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply from " << name;
      return std::nullopt;
    }
    const shell::Reply out = reply.get();
    if (out) {
      ADD_FAILURE() << name << " did not fail";
      return std::nullopt;
    }
    // The kind comes in addition to the error object and does not replace it, so the cases check
    // for both.
    EXPECT_TRUE(out.error().object) << static_cast<const std::string&>(out.error());
    return out.error().kind;
  };
  struct Case {
    const char* what;
    std::function<void(SubmitApp&)> arrange;
    const char* command;
    ErrorKind kind;
  };
  // Makes a setup step for one scripted post answer. The inner function holds a copy of the answer
  // because it runs later, in the loop over the cases.
  const auto post_answer = [](FakeAnswer answer) {
    return [answer](SubmitApp& app) {
      app.submissions->add_alpha("A1", FakeVerdict::kPass, 0);
      // The answer is scripted after this call, since the post for A0 would otherwise use it up. A
      // failed assertion leaves only this setup function, not the test.
      ASSERT_EQ(app.submit("A0").substr(0, 6), "error:");  // logs in first
      app.brain.script("POST", "/alphas/{id}/submit", answer);
    };
  };
  // A 429 and a 503 share their wording for the user but have different kinds, as do a poll that
  // ran out of time and one cut short by the exit. A blank 200 fits none of the specific kinds.
  const Case cases[] = {
      {"refused at the post", post_answer(FakeAnswer::json(R"({"is":{}})", 403)),
       "brain_submit_alpha", ErrorKind::kRejected},
      {"overloaded post", post_answer(FakeAnswer::text("down", 503)), "brain_submit_alpha",
       ErrorKind::kServerError},
      {"throttled post", post_answer(FakeAnswer::with_status(429)), "brain_submit_alpha",
       ErrorKind::kRateLimited},
      {"blank post answer", post_answer(FakeAnswer::text(" \n", 200)), "brain_submit_alpha",
       ErrorKind::kOther},
      {"refused verdict",
       [](SubmitApp& app) {
         app.submissions->add_alpha("A1", FakeVerdict::kRefuse, 1);
         app.submit();
       },
       "brain_get_alpha_submit_result", ErrorKind::kRejected},
      {"verdict never came",
       [](SubmitApp& app) {
         app.submissions->add_alpha("A1", FakeVerdict::kPass, 1000);
         app.submit();
       },
       "brain_get_alpha_submit_result", ErrorKind::kTimeout},
      {"exit during the wait",
       [](SubmitApp& app) {
         app.submissions->add_alpha("A1", FakeVerdict::kPass, 5);
         app.submit();
         app.polling.wait = [](std::chrono::milliseconds) { return false; };
       },
       "brain_get_alpha_submit_result", ErrorKind::kAborted},
      {"workspace of another user",
       [](SubmitApp& app) { app.state->workspace_user_id->set("ZZ999"); }, "brain_submit_alpha",
       ErrorKind::kOtherUser},
  };
  for (const Case& c : cases) {
    SubmitApp app;
    c.arrange(app);
    EXPECT_EQ(kind_of(app, c.command), c.kind) << c.what;
  }
}

TEST(AlphaSubmit, OneSubmissionOfAnAlphaAtATime) {
  SubmitApp app;
  app.submissions->add_alpha("A1", FakeVerdict::kPass, 1);
  app.submissions->add_alpha("A2", FakeVerdict::kPass, 0);
  ASSERT_EQ(app.submit("A0").substr(0, 6), "error:");  // logs in first
  // The delay holds the first post open long enough for the second call to find it under way.
  app.submissions->set_post_delay(300ms);
  auto first = std::async(std::launch::async, [&] { return app.submit(); });
  auto second = std::async(std::launch::async, [&] { return app.submit(); });
  std::vector<std::string> outs{first.get(), second.get()};
  // Either thread may win. Sorting puts the refusal first, because "e" comes before "{" in
  // character order.
  std::sort(outs.begin(), outs.end());
  EXPECT_EQ(outs[0], error_of("该 Alpha 正在提交或等待平台结果，请勿重复提交"));
  EXPECT_EQ(outs[1], R"({"alphaId":"A1","statusCode":201,"accepted":true})");
  EXPECT_EQ(app.brain.count("POST", "/alphas/A1/submit"), 1u);

  app.submissions->set_post_delay(0ms);
  bool refused_during_poll = false;
  // The hook runs inside the poll's pause, so its submissions meet a poll in progress. A1 is
  // refused and A2 goes through, which shows that the block holds per alpha and not for the
  // command as a whole.
  app.polling.wait = [&](std::chrono::milliseconds) {
    refused_during_poll = app.submit() == error_of("该 Alpha 正在提交或等待平台结果，请勿重复提交");
    EXPECT_EQ(app.submit("A2"), R"({"alphaId":"A2","statusCode":201,"accepted":true})");
    return true;
  };
  EXPECT_EQ(app.poll(), kPassResult);
  EXPECT_TRUE(refused_during_poll);
  // The count is still one, so the refused submission was turned away before it reached the
  // platform.
  EXPECT_EQ(app.brain.count("POST", "/alphas/A1/submit"), 1u);
  // The verdict has released A1, so it can be submitted again and the platform sees its second
  // post.
  EXPECT_EQ(app.submit(), R"({"alphaId":"A1","statusCode":201,"accepted":true})");
  EXPECT_EQ(app.brain.count("POST", "/alphas/A1/submit"), 2u);
}

}  // namespace
}  // namespace signalyard::commands

namespace signalyard::commands {
namespace {

using testing::must;

// The name and the colour here come back in the patch, which shows that they are carried over from
// the alpha the platform holds.
constexpr const char* kConsultantAlpha =
    R"({"id":"A1","settings":{"region":"USA"},"tags":[],"classifications":[],)"
    R"("regular":{"code":"rank(open)+1","description":null},"name":"n1","color":"RED"})";

// Adds to the submission fixture what the preparation needs: a workspace database in a temporary
// folder and an alpha the fake platform can read and patch.
struct ConsultantApp : SubmitApp {
  testing::TempDir dir;
  std::shared_ptr<fakes::FakeBrainAlphas> alphas = fakes::install_fake_brain_alphas(brain);

  ConsultantApp() {
    state->storage = testing::workspace_paths(dir.path());
    alphas->put_alpha("A1", kConsultantAlpha);
  }

  std::string prepare(const nlohmann::json& input) {
    return call("brain_prepare_consultant_alpha_submission", {{"input", input}});
  }

  // Opens the workspace database anew at each call and reads what the command stored. No row gives
  // an empty optional, which differs from a row with some other name.
  std::optional<std::string> stored_name() {
    auto db = must(storage::open_workspace_database(state->storage));
    auto stmt = must(db.prepare("SELECT name FROM alphas WHERE alpha_id = 'A1'"));
    if (!must(stmt.step())) return std::nullopt;
    return must(stmt.text(0));
  }
};

// The defaults are not blank, so a case spoils just the texts it names. The key "other" is one the
// command has to ignore.
nlohmann::json consultant_input(const char* id, const char* idea, const char* data = "d",
                                const char* operators = "o") {
  return {{"alphaId", id},
          {"idea", idea},
          {"dataRationale", data},
          {"operatorsRationale", operators},
          {"other", 1}};
}

TEST(ConsultantPreparation, PermissionFirstThenTheTextsInOrder) {
  ConsultantApp app;
  // The permission must match exactly: a leading space or a plural does not count. The id and the
  // idea are blank as well, so the permission error shows that this check comes first.
  app.brain.update_account(kSubmitUsername, [](fakes::FakeBrainAccount& a) {
    a.permissions = {"BRAIN_LABS", " CONSULTANT", "consultants"};
  });
  EXPECT_EQ(app.prepare(consultant_input("", "")),
            "error: 当前账号不是顾问权限，不能使用顾问提交流程");

  ConsultantApp checks;
  EXPECT_EQ(checks.prepare(consultant_input(" ", "x")), "error: Alpha ID 不能为空");
  // White space counts as empty. The data text is empty too, and the idea is the one reported, so
  // the texts are checked in order and the first fault ends it.
  EXPECT_EQ(checks.prepare(consultant_input("A1", " \n\t ", "")), "error: 思路不能为空");
  EXPECT_EQ(checks.prepare(consultant_input("A1", "i", " ")), "error: 为什么使用这份数据不能为空");
  EXPECT_EQ(checks.prepare(consultant_input("A1", "i", "d", "")),
            "error: 为什么使用这些算子不能为空");
  // The alpha was not fetched, so the texts are judged before any request for it.
  EXPECT_EQ(checks.brain.count("GET", "/alphas/{id}"), 0u);
  // The prefix of 29 characters ends with the "f" that follows the argument's name, which leaves
  // out the rest of the wording.
  EXPECT_EQ(checks.prepare({{"alphaId", "A1"}}).substr(0, 29), "error: invalid args `input` f");
}

TEST(ConsultantPreparation, PatchesTheTrimmedDescriptionAndStoresTheAnswer) {
  ConsultantApp app;
  // The command has no result to give, which is null in JSON. The white space around the id and
  // the three texts is there to be trimmed.
  EXPECT_EQ(app.prepare(consultant_input(" A1 ", " the idea ", "\tdata\n", " ops ")), "null");
  const auto patches = app.brain.requests_to("PATCH", "/alphas/{id}");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].path, "/alphas/A1");
  // The space before each line break belongs to the description's layout, not to the input, and so
  // does the one at its end. The "\n" stands as an escape because this is the raw JSON body.
  EXPECT_EQ(patches[0].body,
            R"({"category":null,"regular":{"description":"Idea:the idea \nRationale for data )"
            R"(used:data \nRationale for operators used:ops "},"name":"n1","color":"RED",)"
            R"("tags":[]})");
  // The temporary database began without this alpha, so finding its name shows that the command
  // stored the record after the patch.
  EXPECT_EQ(app.stored_name(), "n1");
}

}  // namespace
}  // namespace signalyard::commands
