// The pinned BRAIN call: the workspace user's test, the 429 repeats of its policy, the stop,
// and the kinds its errors carry.
#include "wqb/session/pinned_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "support/brain_session.h"
#include "wqb/session/manager.h"

namespace signalyard::wqb::session {
namespace {

using common::ErrorKind;
using fakes::FakeAnswer;
using fakes::FakeBrainServer;
using namespace std::chrono_literals;
using testing::kPassword;
using testing::kUserId;
using testing::kUsername;

constexpr const char* kOtherUserText = "workspace belongs to another user";

// Adds a recorded sleep to the shared BRAIN test world, so tests can check the exact pauses
// without waiting for them.
struct PinnedWorld : testing::BrainWorld {
  // A policy whose pauses are recorded instead of slept.
  RetryPolicy recording_policy(int rate_limited_tries) {
    RetryPolicy policy{.stopped_text = "stopped"};
    // Returning true tells the caller that the pause ran to its end. The lambda captures this, so
    // the policy must not outlive the world that made it.
    policy.sleep = [this](std::stop_token, milliseconds d) {
      pauses.push_back(d);
      return true;
    };
    policy.rate_limit = {.tries = rate_limited_tries, .wait = 5s, .longest = 300s};
    return policy;
  }

  common::Result<BrainResponse> call(const PinnedUser& user, const RetryPolicy& policy) {
    return call_pinned_brain(context, user, policy, "GET /probe", probe());
  }

  std::vector<milliseconds> pauses;
};

PinnedUser user(std::string id) {
  return PinnedUser{.user_id = std::move(id), .other_user_text = kOtherUserText};
}

// Each case queues its 429 answers followed by one 200. Whether that 200 is reached depends on the
// number of tries.
TEST(PinnedBrainCall, RepeatsA429AfterItsRetryAfterUntilTheTriesInARowAreUsed) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> retry_after;  // one 429 each, then a 200
    int tries;
    std::uint16_t final_status;
    std::vector<milliseconds> pauses;
  };
  // A usable Retry-After beats the policy's 5 seconds but is capped at its longest wait, so 3600
  // becomes 300 seconds. The value 1e9 is thrown out instead of capped, and the 5 seconds apply.
  // When the tries run out, the last 429 is returned as an ordinary response, not as an error.
  const Case cases[] = {
      {"Retry-After honoured, then the answer", {"2", "0.5"}, 5, 200, {2000ms, 500ms}},
      {"no Retry-After: the policy's wait", {std::nullopt}, 5, 200, {5000ms}},
      {"a long Retry-After is capped", {"3600"}, 5, 200, {300000ms}},
      {"an absurd Retry-After: the policy's wait", {"1e9"}, 5, 200, {5000ms}},
      {"the last allowed 429 is the answer", {"1", "1", "1"}, 3, 429, {1000ms, 1000ms}},
      {"one try: the first 429 is the answer", {"1"}, 1, 429, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PinnedWorld w;
    w.sign_in();
    for (const auto& value : c.retry_after) {
      FakeAnswer answer = FakeAnswer::json("{}", 429);
      if (value) answer.header("Retry-After", *value);
      w.brain.script("GET", "/probe", answer);
    }
    w.brain.script("GET", "/probe", FakeAnswer::json(R"({"ok":true})"));
    auto response = w.call(user(kUserId), w.recording_policy(c.tries));
    ASSERT_TRUE(response) << response.error().full_text();
    EXPECT_EQ(response->status, c.final_status);
    EXPECT_EQ(w.pauses, c.pauses);
    // One request per 429 plus the final one, limited by the tries: three 429s with three tries
    // give min(4, 3) = 3 requests and two pauses.
    const std::size_t sent = std::min<std::size_t>(c.retry_after.size() + 1, c.tries);
    EXPECT_EQ(w.brain.count("GET", "/probe"), sent);
  }
}

TEST(PinnedBrainCall, AnotherUsersSessionIsRefusedWithTheCallersText) {
  struct Case {
    const char* name;
    PinnedUser user;
    std::size_t sent;
  };
  // By default the user is tested before the request. The second variant turns that off and tests
  // the answer instead, so its request does go out.
  PinnedUser before = user("ZZ999");
  PinnedUser answer = user("ZZ999");
  answer.test_before = false;
  answer.test_answer = true;
  PinnedUser signed_in = user("ZZ999");
  signed_in.sign_in_first = true;
  const Case cases[] = {
      {"before the request: nothing is sent", before, 0},
      {"on the answer: sent, answer withheld", answer, 1},
      {"after signing in first", signed_in, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PinnedWorld w;
    w.sign_in();
    auto response = w.call(c.user, w.recording_policy(1));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().is(ErrorKind::kOtherUser));
    EXPECT_EQ(response.error().message(), kOtherUserText);
    // Only /probe is counted, so requests made while signing in don't disturb the expected number.
    EXPECT_EQ(w.brain.count("GET", "/probe"), c.sent);
  }
}

TEST(PinnedBrainCall, TheSameUserPassesWhateverItsCaseAndSurroundingSpace) {
  // Case and outer whitespace, tabs included, are ignored, but a shorter id that is merely a
  // prefix is another user.
  EXPECT_TRUE(is_same_brain_user("ab12345", " AB12345\t"));
  EXPECT_FALSE(is_same_brain_user("AB1234", "AB12345"));

  PinnedWorld w;
  w.brain.script("GET", "/probe", FakeAnswer::json("{}"));
  // No session held: the held-session test passes, and the call logs in with the saved
  // credentials.
  auto none = check_held_session_user(*w.context.session_manager, user("anyone"));
  EXPECT_TRUE(none);
  w.sign_in();
  auto response = w.call(user(" ab12345 "), w.recording_policy(1));
  ASSERT_TRUE(response) << response.error().full_text();
  EXPECT_EQ(response->status, 200);
}

// A stop, a refused attempt and a refused pause must look the same to the caller: an aborted error
// carrying the policy's stopped text.
TEST(PinnedBrainCall, StopAndRefusedTurnsEndTheCallAsAborted) {
  PinnedWorld w;
  w.sign_in();
  std::stop_source stop;
  // The stop is requested before the call starts, so nothing may be sent at all.
  stop.request_stop();
  RetryPolicy stopped = w.recording_policy(1);
  stopped.stop = stop.get_token();
  RetryPolicy refused_turn = w.recording_policy(1);
  refused_turn.before_attempt = [] { return false; };
  // Three tries are needed here, as with a single one the first 429 would be returned and no pause
  // would be asked for.
  RetryPolicy pause_refused = w.recording_policy(3);
  pause_refused.rate_limit.take_pause = [](int, milliseconds) { return false; };
  w.brain.script("GET", "/probe", FakeAnswer::json("{}", 429));

  for (const RetryPolicy* policy : {&stopped, &refused_turn, &pause_refused}) {
    auto response = w.call(user(kUserId), *policy);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().is(ErrorKind::kAborted));
    EXPECT_EQ(response.error().message(), "stopped");
  }
  // Only the call whose pause was refused sent its request.
  EXPECT_EQ(w.brain.count("GET", "/probe"), 1u);
}

TEST(PinnedBrainCall, TheCallingPatternsKindsComeThrough) {
  PinnedWorld w;
  // No session and no saved credentials: the re-login is refused before any request.
  auto missing = w.call(user(kUserId), w.recording_policy(1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::kRejected));
  // A rejected re-login counts as an outage, whereas the face check further down does not.
  EXPECT_TRUE(is_outage_error(missing.error()));

  // A login that ends in a face-check demand leaves a pending login and no session. The pinned
  // call then has to report the face check without sending its request.
  w.brain.update_account(kUsername, [](fakes::FakeBrainAccount& a) { a.face_check = true; });
  auto outcome = login_brain(*w.context.session_manager, w.context.config, {kUsername, kPassword});
  ASSERT_TRUE(outcome && std::holds_alternative<BiometricRequired>(*outcome));
  PinnedUser signed_in = user(kUserId);
  signed_in.sign_in_first = true;
  auto face = w.call(signed_in, w.recording_policy(1));
  ASSERT_FALSE(face);
  EXPECT_TRUE(face.error().is(ErrorKind::kFaceCheck));
  EXPECT_FALSE(is_outage_error(face.error()));
  EXPECT_EQ(w.brain.count("GET", "/probe"), 0u);
}

TEST(OutageBackoff, DoublesFromTheFirstWaitUpToTheLongestUnlessTheAnswerSaysHowLong) {
  // The three values are the first wait, the cap on doubling, and the cap on a wait named by the
  // answer.
  const OutageBackoff backoff{5s, 120s, 1800s};
  struct Case {
    int in_a_row;
    std::optional<double> retry_after;
    milliseconds pause;
  };
  // Doubling gives 5 s times 2^(n-1): the fifth failure waits 80 s, and the ninth would wait 1280
  // s but stops at 120 s. A Retry-After replaces this, rounded up to whole milliseconds, so 0.0015
  // s becomes 2 ms. A negative one is ignored, leaving 20 s for the third failure.
  const Case cases[] = {
      {1, std::nullopt, 5000ms},   {2, std::nullopt, 10000ms}, {5, std::nullopt, 80000ms},
      {9, std::nullopt, 120000ms}, {3, 2.0, 2000ms},           {3, 0.0015, 2ms},
      {3, 1e9, 1800000ms},         {3, -1.0, 20000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoff.pause(c.in_a_row, c.retry_after), c.pause)
        << c.in_a_row << " " << c.retry_after.value_or(-99);
  }
  // Timeouts, rate limits and server errors count as outages; refusals such as 401 or 404 do not.
  for (std::uint16_t status : {408, 429, 500, 503}) EXPECT_TRUE(is_outage_status(status));
  for (std::uint16_t status : {200, 400, 401, 403, 404}) EXPECT_FALSE(is_outage_status(status));
}

}  // namespace
}  // namespace signalyard::wqb::session
