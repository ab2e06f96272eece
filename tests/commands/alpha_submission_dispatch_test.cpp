// The two submission commands as the page calls them: by name through the dispatcher, with the
// JSON argument object, against the fake platform, the poll's clock moving only when it waits.
// A rejection reaches the reply as the error object itself (its keys sorted at every level),
// which the bridge hands to the page unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/submit_fixture.h"
#include "common/json/writer.h"
#include "common/task_runtime.h"
#include "lib/dispatcher.h"

namespace signalyard::lib {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAnswer;
using fakes::FakeVerdict;

// The page's calls through the dispatcher, over the signed-in state.
struct DispatchedSubmitApp : testing::SubmitPlatform {
  // Declared ahead of the dispatcher because the dispatcher's initializer uses it; members are
  // built in this order and destroyed in the reverse one.
  common::TaskRuntime runtime;
  Dispatcher dispatcher{app, runtime, state};

  DispatchedSubmitApp() { register_commands(dispatcher); }
  // Stopping in the destructor body ends the running commands while the dispatcher, the state and
  // the fake platform still exist; members and the base are destroyed after it. A test that has
  // already shut the runtime down itself goes through this a second time.
  ~DispatchedSubmitApp() { runtime.shutdown(10s); }

  // The callback shares ownership of the promise, so a reply that comes long after this function
  // has returned still has somewhere to go. The callback may run once at most, since a second
  // set_value throws.
  std::future<shell::Reply> start(const std::string& name, const nlohmann::json& args) {
    auto reply = std::make_shared<std::promise<shell::Reply>>();
    Invocation invocation;
    invocation.name = name;
    invocation.args = args;
    invocation.reply = [reply](shell::Reply out) { reply->set_value(std::move(out)); };
    // A true result means the call was taken on, not that it went well: a call with a missing
    // argument is taken on too, and its error comes through the reply.
    EXPECT_TRUE(dispatcher.invoke(std::move(invocation))) << name;
    return reply->get_future();
  }

  // "ok: " and the result, "err: " and the error object, or "text: " and a plain error text.
  static std::string describe(const shell::Reply& out) {
    if (out) return "ok: " + out->dump();
    if (!out.error().object) return "text: " + static_cast<const std::string&>(out.error());
    // The object's own text must be the message the page shows for it.
    EXPECT_EQ(static_cast<const std::string&>(out.error()),
              out.error().object->value("message", std::string("<no message>")));
    return "err: " + common::json::dump(*out.error().object);
  }

  // The limit is in real time and turns a command that hangs into the text "no reply", which fails
  // the comparison instead of blocking the run.
  std::string call(const std::string& name, const nlohmann::json& args) {
    auto reply = start(name, args);
    if (reply.wait_for(30s) != std::future_status::ready) return "no reply";
    return describe(reply.get());
  }
  std::string submit(const std::string& id = "A1") {
    return call("brain_submit_alpha", {{"alphaId", id}});
  }
  // Answers with the verdict, not with one step of the polling: the pending answers in between are
  // handled within this single call. On the fake clock their pauses cost no real time.
  std::string poll(const std::string& id = "A1") {
    return call("brain_get_alpha_submit_result", {{"alphaId", id}});
  }
};

constexpr const char* kAccepted = R"(ok: {"alphaId":"A1","statusCode":201,"accepted":true})";

// Builds the expected text of an error without checks. The status goes in unquoted, so "null"
// becomes JSON null and "503" a number. The message goes in unescaped and must hold no quote or
// backslash.
std::string error_of(const std::string& message, const char* status = "null",
                     const char* endpoint = "/alphas/A1/submit") {
  return std::string(R"(err: {"alphaId":"A1","checks":null,"endpoint":")") + endpoint +
         R"(","message":")" + message + R"(","selfCorrelated":null,"statusCode":)" + status +
         R"(,"timeoutSeconds":null})";
}

TEST(AlphaSubmitDispatch, AcceptedThenPendingThenTheVerdictInThePagesOrder) {
  DispatchedSubmitApp app;
  // The 3 is the number of pending answers the platform gives before the verdict.
  app.submissions->add_alpha("A1", FakeVerdict::kPass, 3);
  EXPECT_EQ(app.submit(), kAccepted);
  EXPECT_EQ(app.poll(),
            R"(ok: {"checks":[{"name":"LOW_SHARPE","result":"PASS","limit":1.25,"value":1.9,)"
            R"("date":null,"message":null,"competitions":null},{"name":"SELF_CORRELATION",)"
            R"("result":"PASS","limit":0.7,"value":0.41,"date":null,"message":null,)"
            R"("competitions":null}],"selfCorrelated":{"schema":{"name":"selfCorrelated",)"
            R"("title":"Self Correlated","properties":[{"name":"id","title":"Id",)"
            R"("propertyType":"string"},{"name":"correlation","title":"Correlation",)"
            R"("propertyType":"decimal"}]},"records":[{"id":"B7","name":"b7",)"
            R"("instrumentType":"EQUITY","region":"USA","universe":"TOP3000","correlation":0.41,)"
            R"("sharpe":1.5,"returns":0.1,"turnover":0.2,"fitness":1.1,"margin":0.0003}],)"
            R"("min":0.41,"max":0.41},"submitted":true})");
  // Three pending answers and the verdict make four GETs, with a 5 s pause after each pending
  // answer and none after the verdict.
  EXPECT_EQ(app.gets(), 4u);
  EXPECT_EQ(app.pauses, (std::vector<std::chrono::milliseconds>{5s, 5s, 5s}));
}

TEST(AlphaSubmitDispatch, RefusalsRejectWithTheSortedErrorObject) {
  DispatchedSubmitApp app;
  app.submissions->add_alpha("A1", FakeVerdict::kRefuse, 1);
  EXPECT_EQ(app.submit(), kAccepted);
  // The same kind of check object starts with "name" in a successful reply and with "competitions"
  // here, because error objects are sorted at the inner levels too.
  EXPECT_EQ(app.poll(),
            R"(err: {"alphaId":"A1","checks":[{"competitions":null,"date":null,"limit":1.25,)"
            R"("message":null,"name":"LOW_SHARPE","result":"PASS","value":1.9},)"
            R"({"competitions":null,"date":null,"limit":0.7,"message":null,)"
            R"("name":"SELF_CORRELATION","result":"FAIL","value":0.83},{"competitions":null,)"
            R"("date":null,"limit":1.0,"message":null,"name":"LOW_FITNESS","result":"FAIL",)"
            R"("value":0.53}],"endpoint":"/alphas/A1/submit","message":"alpha submit failed",)"
            R"("selfCorrelated":{"max":0.83,"min":0.53,"records":[{"correlation":0.53,)"
            R"("fitness":null,"id":"B7","instrumentType":"EQUITY","margin":null,"name":"b7",)"
            R"("region":"USA","returns":null,"sharpe":1.9,"turnover":null,"universe":"TOP3000"}],)"
            R"("schema":{"name":"selfCorrelated","properties":[{"name":"id",)"
            R"("propertyType":"string","title":"Id"}],"title":"Self Correlated"}},)"
            R"("statusCode":403,"timeoutSeconds":null})");

  // The POST's own refusals: the platform busy, and a readable refusal with its checks.
  app.brain.script("POST", "/alphas/{id}/submit", FakeAnswer::json(R"({"is":{}})", 503));
  // This submit reaches the POST because the refused verdict has freed the alpha; an alpha still
  // waiting for its result would be turned away before any request. The 503 must free it as well,
  // or the next submit would not get its 403.
  EXPECT_EQ(app.submit(), error_of("Brain 服务暂时不可用（HTTP 503），请稍后重试", "503"));
  app.brain.script("POST", "/alphas/{id}/submit", FakeAnswer::json(R"({"is":{}})", 403));
  // The same body that gave null checks under a 503 gives an empty list under a 403: here the
  // answer is read as a refusal, and its "is" object simply holds no checks.
  EXPECT_EQ(app.submit(),
            R"(err: {"alphaId":"A1","checks":[],"endpoint":"/alphas/A1/submit",)"
            R"("message":"alpha submit rejected","selfCorrelated":null,"statusCode":403,)"
            R"("timeoutSeconds":null})");
}

TEST(AlphaSubmitDispatch, TimeOutAndArgumentErrors) {
  DispatchedSubmitApp app;
  // 1000 pending answers are far more than the polling can use up: 900 s in pauses of 5 s is 180
  // pauses.
  app.submissions->add_alpha("A1", FakeVerdict::kPass, 1000);
  EXPECT_EQ(app.submit(), kAccepted);
  EXPECT_EQ(app.poll(), R"(err: {"alphaId":"A1","checks":null,"endpoint":"/alphas/A1/submit",)"
                        R"("message":"alpha submit polling timed out","selfCorrelated":null,)"
                        R"("statusCode":200,"timeoutSeconds":900})");
  // The fake clock starts at the zero time point, so its distance from zero is the whole time
  // waited.
  EXPECT_EQ(app.clock - std::chrono::steady_clock::time_point{}, 900s);

  // The calls from here on must fail before anything is sent, so this count has to stay the same
  // to the end of the test.
  const std::size_t requests = app.brain.requests().size();
  // The empty ID is put into the endpoint as it is, which explains the double slash.
  EXPECT_EQ(app.submit(""),
            R"(err: {"alphaId":"","checks":null,"endpoint":"/alphas//submit",)"
            R"("message":"Alpha ID 不能为空","selfCorrelated":null,"statusCode":null,)"
            R"("timeoutSeconds":null})");
  // An argument the page did not send is the dispatcher's plain text, as for every command.
  for (const char* name : {"brain_submit_alpha", "brain_get_alpha_submit_result"}) {
    // The key differs from the right one in the case of its last letter alone, which is enough to
    // count as missing. The end of the text is left out of the comparison.
    const std::string out = app.call(name, {{"alphaID", "A1"}});
    EXPECT_TRUE(
        out.starts_with(fmt::format("text: invalid args `alphaId` for command `{}`: ", name)))
        << out;
  }
  EXPECT_EQ(app.brain.requests().size(), requests);

  // The workspace now belongs to another user than the signed-in account. Both commands must stop
  // at that guard, and the endpoint then names the guard instead of a path.
  app.state->workspace_user_id->set("ZZ999");
  const std::string guard =
      error_of("当前 Brain 工作区和登录账号不一致，请重新验证 Brain 账号", "null", "brain_ready");
  EXPECT_EQ(app.submit(), guard);
  EXPECT_EQ(app.poll(), guard);
  EXPECT_EQ(app.brain.requests().size(), requests);
}

TEST(AlphaSubmitDispatch, OnePostOfAnAlphaWhileOthersGoOn) {
  DispatchedSubmitApp app;
  app.submissions->add_alpha("A1", FakeVerdict::kPass, 2);
  app.submissions->add_alpha("A2", FakeVerdict::kPass, 0);
  // A0 was never added to the platform, so this submit fails; it is here for the sign-in, which
  // then does not blur the timing of the two calls below.
  ASSERT_EQ(app.submit("A0").substr(0, 4), "err:");  // signs in first
  // Keeps the first POST open long enough for the second call to arrive during it.
  app.submissions->set_post_delay(300ms);
  auto first = app.start("brain_submit_alpha", {{"alphaId", "A1"}});
  auto second = app.start("brain_submit_alpha", {{"alphaId", "A1"}});
  std::vector<std::string> outs{DispatchedSubmitApp::describe(first.get()),
                                DispatchedSubmitApp::describe(second.get())};
  // Either call may win. Sorting puts "err: " before "ok: ", so the checks do not depend on which
  // one did.
  std::sort(outs.begin(), outs.end());
  EXPECT_EQ(outs[0], error_of("该 Alpha 正在提交或等待平台结果，请勿重复提交"));
  EXPECT_EQ(outs[1], kAccepted);
  EXPECT_EQ(app.brain.count("POST", "/alphas/A1/submit"), 1u);

  app.submissions->set_post_delay(0ms);
  // A2 goes through while A1 still waits for its verdict: the block is per alpha, not for the
  // command as a whole.
  EXPECT_EQ(app.submit("A2"), R"(ok: {"alphaId":"A2","statusCode":201,"accepted":true})");
  // The POST of A1 is long finished, but its verdict has not been fetched, so the alpha stays
  // blocked. The poll below fetches the verdict and frees it, and the same submit is then
  // accepted.
  EXPECT_EQ(app.submit(), error_of("该 Alpha 正在提交或等待平台结果，请勿重复提交"));
  EXPECT_EQ(app.poll().substr(0, 14), R"(ok: {"checks":)");
  EXPECT_EQ(app.submit(), kAccepted);
  EXPECT_EQ(app.brain.count("POST", "/alphas/A1/submit"), 2u);
}

TEST(AlphaSubmitDispatch, ExitDuringTheWaitAnswersAndSendsNothingMore) {
  DispatchedSubmitApp app;
  // The pause has to be a real one here, or there would be nothing for the shutdown to interrupt.
  app.use_real_clock();
  app.submissions->add_alpha("A1", FakeVerdict::kPass, 100);
  EXPECT_EQ(app.submit(), kAccepted);
  auto reply = app.start("brain_get_alpha_submit_result", {{"alphaId", "A1"}});
  // Waits up to 5 s (500 times 10 ms) for the first GET; after its pending answer the command
  // enters its pause.
  for (int i = 0; i < 500 && app.gets() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(app.gets(), 1u);
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(app.runtime.shutdown(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s) << "the 5 s pause was not cut short";
  // A wait of zero shows that the reply was already there when shutdown returned.
  ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(DispatchedSubmitApp::describe(reply.get()),
            error_of("failed to call /alphas/A1/submit: request aborted"));
  // Leaves a stray request some time to show up before the last count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app.gets(), 1u);
}

}  // namespace
}  // namespace signalyard::lib
