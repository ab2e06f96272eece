/*
 * Tests the challenge leaderboard from response body to flat summary, first without a network and
 * then through a fake server. The summary tests feed JSON text to summary_of and compare the
 * written result, or look for its error prefix. The fetch tests script answers in a
 * CatalogueBrain, call fetch_challenge_leaderboard, and then inspect the result together with the
 * recorded requests and logins.
 */
#include "wqb/client/competition.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "wqb/client/discovery_test_fixture.h"

namespace signalyard::wqb::client {
namespace {

// The summary's JSON for a response body, or the reading error's outermost message.
std::string summary_of(const std::string& body) {
  // Reading and reshaping are separate steps, so a body that cannot be read never reaches
  // summarize_challenge.
  auto parsed = json::read_text<ChallengeResponseDto>(body);
  if (!parsed) return "error: " + parsed.error().full_text();
  return json::write(summarize_challenge(std::move(*parsed)));
}

TEST(ChallengeSummary, ReshapesTheResponse) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
  };
  // In the first case isScore 1601.25 wins over score 1520.5; with isScore absent or null, score
  // is used, as 3 and 0.5 show. An object user gives its id first, then its full name, then null.
  // The array form fills the leaderboard by position: rank, user, level, score, isScore, alphas,
  // country. Absent values are written as null keys, not left out.
  const Case cases[] = {
      {"full entry, user as text",
       R"({"id":"challenge-2024","name":"IQC 2024","leaderboard":{"rank":17,"user":"AB12345",)"
       R"("level":"GOLD","score":1520.5,"isScore":1601.25,"alphas":42,"country":"CN"}})",
       R"({"competitionId":"challenge-2024","competitionName":"IQC 2024","rank":17,)"
       R"("user":"AB12345","level":"GOLD","score":1601.25,"alphas":42,"country":"CN"})"},
      {"no leaderboard key", R"({"id":"c","name":"N"})",
       R"({"competitionId":"c","competitionName":"N","rank":null,"user":null,"level":null,)"
       R"("score":null,"alphas":null,"country":null})"},
      {"null leaderboard and name", R"({"id":"c","name":null,"leaderboard":null,"extra":[1,2]})",
       R"({"competitionId":"c","competitionName":null,"rank":null,"user":null,"level":null,)"
       R"("score":null,"alphas":null,"country":null})"},
      {"object user with id and full name",
       R"({"id":"c","leaderboard":{"user":{"id":"U1","name":{"fullName":"Ana Li"}},"score":3}})",
       R"({"competitionId":"c","competitionName":null,"rank":null,"user":"U1","level":null,)"
       R"("score":3.0,"alphas":null,"country":null})"},
      {"object user without id",
       R"({"id":"c","leaderboard":{"user":{"name":{"fullName":"Ana Li"}}}})",
       R"({"competitionId":"c","competitionName":null,"rank":null,"user":"Ana Li","level":null,)"
       R"("score":null,"alphas":null,"country":null})"},
      {"object user with a name without full name",
       R"({"id":"c","leaderboard":{"user":{"name":{}}}})",
       R"({"competitionId":"c","competitionName":null,"rank":null,"user":null,"level":null,)"
       R"("score":null,"alphas":null,"country":null})"},
      {"empty user object, null user", R"({"id":"c","leaderboard":{"user":{},"rank":1}})",
       R"({"competitionId":"c","competitionName":null,"rank":1,"user":null,"level":null,)"
       R"("score":null,"alphas":null,"country":null})"},
      {"leaderboard as an array of its values",
       R"({"id":"c","leaderboard":[2,"U9","SILVER",0.5,null,3,"US"]})",
       R"({"competitionId":"c","competitionName":null,"rank":2,"user":"U9","level":"SILVER",)"
       R"("score":0.5,"alphas":3,"country":"US"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_of(c.body), c.expected) << c.name;
}

TEST(ChallengeSummary, RefusesWhatFitsNoForm) {
  // The user may be text or an object, but a number or boolean is neither, and inside the object a
  // numeric id or a plain text name also fails. One bad nested value refuses the whole body
  // instead of turning into null.
  const char* bodies[] = {
      R"({"name":"no id"})",
      R"({"id":"c","leaderboard":{"user":{"id":7}}})",
      R"({"id":"c","leaderboard":{"user":{"name":"Ana"}}})",
      R"({"id":"c","leaderboard":{"user":true}})",
      R"({"id":"c","leaderboard":{"user":12}})",
      R"({"id":"c","leaderboard":{"rank":1.5}})",
      R"({"id":"c","leaderboard":[{"rank":1}]})",
      R"({"id":"c","id":"d"})",
      R"({"id":"c"} {})",
  };
  for (const char* body : bodies) {
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix and leaves the error wording open.
    EXPECT_EQ(summary_of(body).rfind("error: ", 0), 0u) << body;
  }
}

using testing::CatalogueBrain;

TEST(FetchChallengeLeaderboard, OneAcceptHeaderAndOneReloginAfterA401) {
  CatalogueBrain fake;
  // This differs from the version expected on the wire below, so the test shows that the call's
  // own Accept value replaces the configured one and is not sent beside it.
  fake.context.config.accept = "application/json;version=9.9";
  fake.catalogue->set(&fakes::FakeBrainCatalogue::challenge_body,
                      R"({"id":"c","name":"N","leaderboard":{"rank":3,"score":10}})");
  // Only one 401 is scripted, so the repeated request gets the catalogue body set above.
  fake.brain.script("GET", "/competitions/challenge", fakes::FakeAnswer::json("{}", 401));

  const auto summary = fetch_challenge_leaderboard(fake.context);
  ASSERT_TRUE(summary) << summary.error().full_text();
  EXPECT_EQ(summary->rank, 3);
  EXPECT_EQ(summary->score, 10.0);
  // One login comes before the first request and one after the 401.
  EXPECT_EQ(fake.logins(), 2u);
  const auto sent = fake.brain.requests_to("GET", "/competitions/challenge");
  // The size must be asserted first, because the loop below would pass without checking anything
  // on an empty list.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.header_count("Accept"), 1u);
    EXPECT_EQ(request.header("Accept"), "application/json;version=2.0");
    EXPECT_EQ(request.query, "");
  }
}

TEST(FetchChallengeLeaderboard, FailingStatusesAndBodiesHaveTheirTexts) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::size_t requests;
    const char* error;
  };
  // The four failing statuses share one message whatever their body, while a 200 that cannot be
  // read gets the parse message. The last case shows that repeated keys are refused in nested
  // objects too.
  const Case cases[] = {
      {"403 without a phrase", 403, "forbidden", 1,
       "GET /competitions/challenge returned error status"},
      {"404", 404, "", 1, "GET /competitions/challenge returned error status"},
      {"429", 429, "", 1, "GET /competitions/challenge returned error status"},
      {"500", 500, "oops", 1, "GET /competitions/challenge returned error status"},
      {"200 without id", 200, "{}", 1, "failed to parse GET /competitions/challenge response"},
      {"200 with a key repeated inside the user object", 200,
       R"({"id":"c","leaderboard":{"user":{"id":"a","id":"b"}}})", 1,
       "failed to parse GET /competitions/challenge response"},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps scripted answers, login counts and request counts from
    // carrying over.
    CatalogueBrain fake;
    fake.brain.script("GET", "/competitions/challenge", fakes::FakeAnswer::json(c.body, c.status));
    const auto summary = fetch_challenge_leaderboard(fake.context);
    // A success must stop the test here, since error() below is valid only on a failed result.
    ASSERT_FALSE(summary) << c.name;
    EXPECT_EQ(summary.error().message(), c.error) << c.name;
    // One login and one request mean that none of these failures triggers a new login or a retry.
    EXPECT_EQ(fake.logins(), 1u) << c.name;
    EXPECT_EQ(fake.brain.count("GET", "/competitions/challenge"), c.requests) << c.name;
  }
}

}  // namespace
}  // namespace signalyard::wqb::client
