/*
 * Runs four catalogue commands against an in-process fake platform and compares their JSON or
 * error text exactly. CatalogueApp ties together the fake server, the catalogue bodies it serves
 * and the application state. A test sets a body or scripts an answer, calls a handler through
 * invoke, then inspects the requests the server recorded. A scripted answer is used up first, and
 * later calls get the catalogue's body again. Because the session lives in the shared state, tests
 * that need a clean login or request log build a new CatalogueApp per case.
 */
#include "commands/brain_catalogue_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app_state/app_state.h"
#include "common/json/writer.h"
#include "fakes/fake_brain_catalogue.h"
#include "fakes/fake_brain_server.h"
#include "support/brain_session.h"
#include "support/fake_app.h"
#include "wqb/session/config.h"

namespace signalyard::commands {
namespace {

using testing::kPassword;
using testing::kUserId;
using testing::kUsername;

// The application as the commands see it after a login: the fake platform's URL, saved
// credentials (the first call logs in by itself) and the user's workspace ready.
struct CatalogueApp {
  // Declared before catalogue because members are initialized in declaration order and catalogue
  // is installed into this server. Swapping the two would pass an unconstructed server to the
  // installer.
  fakes::FakeBrainServer brain;
  // Kept as a member so that a test can replace a response body after the server is already set
  // up.
  std::shared_ptr<fakes::FakeBrainCatalogue> catalogue = fakes::install_fake_brain_catalogue(brain);
  testing::FakeApp app;
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>();

  CatalogueApp() {
    // The account has the same name and password as the credentials saved below, which is what
    // lets the automatic login succeed.
    brain.add_account({.username = kUsername, .password = kPassword, .user_id = kUserId});
    state->brain_api_config =
        wqb::session::make_brain_api_config(brain.base_url(), "https://web.example.test");
    state->brain_session_manager->state.credentials =
        wqb::session::BrainCredentials{kUsername, kPassword};
    // Lower case on purpose of the comparison: the alphas path further down carries AB12345, so
    // both spellings have to count as one user for the tests to get past the workspace check.
    state->workspace_user_id->set("ab12345");
  }

  // The command's JSON text, or "error: " and its text.
  std::string invoke(Handler handler, const std::string& name, const std::string& args) {
    // The arguments must be valid JSON, since parse throws otherwise and the test ends before the
    // handler runs. Each call gets its own CommandCall but the same state, so a login made by one
    // call is still there for the next.
    CommandCall call(name, nlohmann::json::parse(args), app, state);
    const Output out = handler(call);
    if (!out) return "error: " + out.error();
    // Results are compared as text, so key order and number form matter to the tests: 1.0 and 1
    // are different here.
    return common::json::dump(*out);
  }

  // Requests other than those of logging in.
  std::size_t platform_calls() const {
    // Counted afresh from the server's log on each call, so the figure covers the fixture's whole
    // life and not just the latest command.
    std::size_t calls = 0;
    for (const auto& request : brain.requests()) {
      // A login is recognized by path alone, whatever the method. Requests to /users/{id} count as
      // part of it, so a test that wants to prove complete silence must look at brain.requests()
      // instead.
      const bool login = request.path == "/authentication" ||
                         fakes::FakeBrainServer::match_path("/users/{id}", request.path);
      if (!login) ++calls;
    }
    return calls;
  }
};

// Shaped like a recorded GET /data-sets answer.
constexpr const char* kDataSetsBody = R"({
  "count": 37,
  "results": [
    {
      "id": "analyst4",
      "name": "Analyst Estimate Data for Equity",
      "description": "Estimates of \"analysts\" / brokers",
      "category": {"id": "analyst", "name": "Analyst"},
      "subcategory": {"id": "analyst-analyst-estimates", "name": "Analyst Estimates"},
      "region": "USA", "delay": 1, "universe": "TOP3000",
      "coverage": 1, "dateCoverage": 0.9876, "valueScore": 4.0,
      "userCount": 1520, "alphaCount": 98213, "fieldCount": 1026,
      "themes": [{"id": "t1", "multiplier": 1.5}], "pyramidMultiplier": 1.2,
      "researchPapers": [
        {"type": "research", "title": "Using analyst data", "url": "https://example.test/p/1"},
        {"url": "https://example.test/p/2"}
      ]
    },
    {
      "id": "pv1", "name": "Price Volume Data for Equity", "description": null,
      "category": {"id": "pv", "name": "Price Volume"},
      "subcategory": {"id": "pv-price-volume", "name": "Price Volume"},
      "region": "USA", "delay": 1, "universe": "TOP3000",
      "themes": [], "researchPapers": []
    }
  ]
})";

// Pins both directions of one call. In the answer, themes and pyramidMultiplier are dropped, a
// paper's type becomes paper_type, and absent values come back as null instead of being left out.
// Coverage arrives as 1 and leaves as 1.0, while userCount stays an integer.
TEST(BrainGetDataSets, GoldenResultAndTheQueryAsSent) {
  CatalogueApp fake;
  fake.catalogue->set(&fakes::FakeBrainCatalogue::data_sets_body, kDataSetsBody);
  // The query holds the awkward values: a space and an ampersand in region, a negative delay, an
  // empty universe and a key the command doesn't know.
  EXPECT_EQ(
      fake.invoke(brain_get_data_sets, "brain_get_data_sets",
                  R"({"query":{"instrumentType":"EQUITY","region":"US A&B","delay":-1,)"
                  R"("universe":"","extra":true}})"),
      R"({"count":37,"results":[{"id":"analyst4","name":"Analyst Estimate Data for Equity",)"
      R"("description":"Estimates of \"analysts\" / brokers","category":{"id":"analyst",)"
      R"("name":"Analyst"},"subcategory":{"id":"analyst-analyst-estimates",)"
      R"("name":"Analyst Estimates"},"region":"USA","delay":1,"universe":"TOP3000",)"
      R"("dateCoverage":0.9876,"coverage":1.0,"valueScore":4.0,"userCount":1520,)"
      R"("alphaCount":98213,"fieldCount":1026,"researchPapers":[{"paper_type":"research",)"
      R"("title":"Using analyst data","url":"https://example.test/p/1"},{"paper_type":null,)"
      R"("title":null,"url":"https://example.test/p/2"}]},{"id":"pv1",)"
      R"("name":"Price Volume Data for Equity","description":null,"category":{"id":"pv",)"
      R"("name":"Price Volume"},"subcategory":{"id":"pv-price-volume","name":"Price Volume"},)"
      R"("region":"USA","delay":1,"universe":"TOP3000","dateCoverage":null,"coverage":null,)"
      R"("valueScore":null,"userCount":null,"alphaCount":null,"fieldCount":null,)"
      R"("researchPapers":[]}]})");
  const auto sent = fake.brain.requests_to("GET", "/data-sets");
  ASSERT_EQ(sent.size(), 1u);
  // The parameters keep a fixed order, the space is sent as + and & as %26, so region can't split
  // into two parameters. The empty universe is still sent as "universe=", and extra is not
  // forwarded.
  EXPECT_EQ(sent[0].query, "instrumentType=EQUITY&region=US+A%26B&delay=-1&universe=");
}

// A bad argument must be refused before even the login. The cases cover a missing, null or
// non-object query, a delay that is fractional or a string, an absent universe, and 2147483648,
// one more than a signed 32-bit integer holds.
TEST(BrainGetDataSets, ArgumentsAreReadBeforeAnyCall) {
  const char* arguments[] = {
      R"({})",
      R"({"query":null})",
      R"({"query":[]})",
      R"({"query":{"instrumentType":"EQUITY","region":"USA","delay":1.5,"universe":"TOP3000"}})",
      R"({"query":{"instrumentType":"EQUITY","region":"USA","delay":"1","universe":"TOP3000"}})",
      R"({"query":{"instrumentType":"EQUITY","region":"USA","delay":1}})",
      R"({"query":{"instrumentType":"EQUITY","region":"USA","delay":2147483648,"universe":"T"}})",
  };
  for (const char* args : arguments) {
    // A new application per case keeps the request log empty at the start, which the last check of
    // the loop relies on.
    CatalogueApp fake;
    const std::string result = fake.invoke(brain_get_data_sets, "brain_get_data_sets", args);
    // rfind with position 0 can only match at the start, so this is a prefix test. The error names
    // the argument `query` even when the fault is in one of its fields, and the detail after the
    // colon is left open.
    EXPECT_EQ(result.rfind("error: invalid args `query` for command `brain_get_data_sets`: ", 0),
              0u)
        << args << " -> " << result;
    // Looks at the whole log and not at platform_calls, which would overlook a login.
    EXPECT_TRUE(fake.brain.requests().empty()) << args;
  }
}

// Covers what is retried and how each failure reads. A 401, or a 403 whose body says credentials
// were not provided, leads to one more attempt; other failures end after the first request.
TEST(BrainGetDataSets, FailuresKeepTheirTexts) {
  const std::string query =
      R"({"query":{"instrumentType":"EQUITY","region":"USA","delay":1,"universe":"TOP3000"}})";
  using fakes::FakeAnswer;
  // The answers are served in order, and once they run out the catalogue's default body, an empty
  // list, is returned. The calls field counts requests without logins, so a value of 2 means the
  // request was repeated once.
  struct Case {
    const char* name;
    std::vector<FakeAnswer> answers;
    std::size_t calls;
    std::string expected;
  };
  // With two 401 answers the error carries the second body, {"detail":"x"}, and there is no third
  // attempt. A body of only whitespace drops the ", body:" part. The parse cases show how strict
  // reading is: themes may not be null although the result never shows it, userCount rejects 12.0,
  // researchPapers must be present, and text after the JSON document is an error.
  const Case cases[] = {
      {"401 then 200", {FakeAnswer::json("", 401)}, 2, R"({"count":0,"results":[]})"},
      {"401 twice",
       {FakeAnswer::json("", 401), FakeAnswer::json(R"({"detail":"x"})", 401)},
       2,
       R"(error: GET /data-sets returned error status: 401 Unauthorized, body: {"detail":"x"})"},
      {"403 with the phrase",
       {FakeAnswer::json("Authentication credentials were not provided.", 403)},
       2,
       R"({"count":0,"results":[]})"},
      {"403 otherwise",
       {FakeAnswer::json("denied", 403)},
       1,
       "error: GET /data-sets returned error status: 403 Forbidden, body: denied"},
      {"500 blank",
       {FakeAnswer::json(" \n ", 500)},
       1,
       "error: GET /data-sets returned error status: 500 Internal Server Error"},
      {"themes null",
       {FakeAnswer::json(R"({"count":1,"results":[{"id":"a","name":"n","category":{"id":"c",)"
                         R"("name":"C"},"subcategory":{"id":"s","name":"S"},"region":"USA",)"
                         R"("delay":1,"universe":"TOP3000","themes":null,"researchPapers":[]}]})")},
       1,
       "error: failed to parse GET /data-sets response"},
      {"userCount 12.0",
       {FakeAnswer::json(R"({"count":1,"results":[{"id":"a","name":"n","category":{"id":"c",)"
                         R"("name":"C"},"subcategory":{"id":"s","name":"S"},"region":"USA",)"
                         R"("delay":1,"universe":"TOP3000","userCount":12.0,"themes":[],)"
                         R"("researchPapers":[]}]})")},
       1,
       "error: failed to parse GET /data-sets response"},
      {"no researchPapers",
       {FakeAnswer::json(R"({"count":1,"results":[{"id":"a","name":"n","category":{"id":"c",)"
                         R"("name":"C"},"subcategory":{"id":"s","name":"S"},"region":"USA",)"
                         R"("delay":1,"universe":"TOP3000","themes":[]}]})")},
       1,
       "error: failed to parse GET /data-sets response"},
      {"trailing text",
       {FakeAnswer::json(R"({"count":0,"results":[]}x)")},
       1,
       "error: failed to parse GET /data-sets response"},
  };
  for (const auto& c : cases) {
    CatalogueApp fake;
    // Scripting comes before the call because the handler sends its requests while invoke runs.
    for (const auto& answer : c.answers) fake.brain.script("GET", "/data-sets", answer);
    EXPECT_EQ(fake.invoke(brain_get_data_sets, "brain_get_data_sets", query), c.expected) << c.name;
    // Checking the count as well as the text catches a retry that happens to end in the same
    // message.
    EXPECT_EQ(fake.platform_calls(), c.calls) << c.name;
  }
}

// Runs the same three checks on each of the four commands, so a command that skips the shared
// workspace check shows up under its own name.
TEST(BrainCatalogueCommands, TheWorkspaceGuardComesFirst) {
  // The args are valid for their command, so an argument error can't hide the workspace error
  // being tested.
  struct Command {
    Handler handler;
    const char* name;
    const char* args;
  };
  const Command commands[] = {
      {brain_get_challenge_leaderboard, "brain_get_challenge_leaderboard", "{}"},
      {brain_get_simulation_options, "brain_get_simulation_options", "{}"},
      {brain_get_alpha_list_options, "brain_get_alpha_list_options", "{}"},
      {brain_get_data_sets, "brain_get_data_sets",
       R"({"query":{"instrumentType":"EQUITY","region":"USA","delay":1,"universe":"TOP3000"}})"},
  };
  for (const auto& command : commands) {
    {
      CatalogueApp fake;
      // Swaps in a fresh holder on which no id was set, in place of the one the fixture filled.
      fake.state->workspace_user_id = std::make_shared<app_state::WorkspaceUser>();
      EXPECT_EQ(fake.invoke(command.handler, command.name, command.args),
                "error: 当前 Brain 工作区还没有准备好，请先重新验证 Brain 账号")
          << command.name;
      // Zero means no catalogue data was requested. A login would not be counted here.
      EXPECT_EQ(fake.platform_calls(), 0u) << command.name;
    }
    {
      CatalogueApp fake;
      // A workspace is present but belongs to another user than the one who logs in, which gives a
      // different message from the missing workspace above.
      fake.state->workspace_user_id->set("ZZ99999");
      EXPECT_EQ(fake.invoke(command.handler, command.name, command.args),
                "error: 当前 Brain 工作区和登录账号不一致，请重新验证 Brain 账号")
          << command.name;
      EXPECT_EQ(fake.platform_calls(), 0u) << command.name;
    }
    {
      CatalogueApp fake;
      // The workspace id stays set, so the only thing lacking is the means to log in. The command
      // must then report the credentials and not a workspace mismatch.
      fake.state->brain_session_manager->state.credentials.reset();
      EXPECT_EQ(fake.invoke(command.handler, command.name, command.args),
                "error: missing Brain credentials for automatic refresh")
          << command.name;
    }
  }
}

// The score in the result comes from isScore (9120, written as 9120.0) and not from the field
// called score (8890.25). The user is the id, not the full name, and startDate and university are
// left out.
TEST(BrainGetChallengeLeaderboard, GoldenResult) {
  CatalogueApp fake;
  fake.catalogue->set(&fakes::FakeBrainCatalogue::challenge_body,
                      R"({"id":"IQC2025S1","name":"International Quant Championship 2025",)"
                      R"("startDate":"2025-03-01","leaderboard":{"rank":1204,"user":{"id":)"
                      R"("AB12345","name":{"fullName":"Ana Li"}},"level":"EXPERT","score":)"
                      R"(8890.25,"isScore":9120,"alphas":57,"country":"CN","university":null}})");
  EXPECT_EQ(fake.invoke(brain_get_challenge_leaderboard, "brain_get_challenge_leaderboard", "{}"),
            R"({"competitionId":"IQC2025S1","competitionName":)"
            R"("International Quant Championship 2025","rank":1204,"user":"AB12345",)"
            R"("level":"EXPERT","score":9120.0,"alphas":57,"country":"CN"})");
  // The scripted 404 takes precedence over the body set above. Unlike the data sets command, this
  // one reports neither the status code nor the body.
  fake.brain.script("GET", "/competitions/challenge", fakes::FakeAnswer::json("{}", 404));
  EXPECT_EQ(fake.invoke(brain_get_challenge_leaderboard, "brain_get_challenge_leaderboard", "{}"),
            "error: GET /competitions/challenge returned error status");
}

// The two option commands read similar answers but write them differently: simulation options
// rename type to fieldType, alpha options keep type. In both, missing choices or children become
// null, and nested children get the same treatment as the top level.
TEST(BrainGetOptions, GoldenResultsAndTheUserArgument) {
  CatalogueApp fake;
  fake.catalogue->set(
      &fakes::FakeBrainCatalogue::simulation_options_body,
      R"({"actions":{"POST":{"settings":{"type":"nested object","required":true,)"
      R"("readOnly":false,"label":"Settings","children":{"nanHandling":{"type":)"
      R"("choice","required":false,"readOnly":false,"label":"NaN Handling",)"
      R"("choices":[{"value":"ON","label":"On"},{"value":"OFF","label":"Off"}]}}}}}})");
  EXPECT_EQ(fake.invoke(brain_get_simulation_options, "brain_get_simulation_options", "{}"),
            R"({"actions":{"POST":{"settings":{"fieldType":"nested object","required":true,)"
            R"("readOnly":false,"label":"Settings","choices":null,"children":{"nanHandling":{)"
            R"("fieldType":"choice","required":false,"readOnly":false,"label":"NaN Handling",)"
            R"("choices":[{"label":"On","value":"ON"},{"label":"Off","value":"OFF"}],)"
            R"("children":null}}}}}})");

  fake.catalogue->set(&fakes::FakeBrainCatalogue::alpha_options_body,
                      R"({"actions":{"GET":{"order":{"type":"string","required":false,)"
                      R"("readOnly":false,"label":"Order"}}}})");
  const std::string expected =
      R"({"actions":{"GET":{"order":{"type":"string","required":false,"readOnly":false,)"
      R"("label":"Order","choices":null,"children":null}}}})";
  // No userId and a null userId both mean the logged-in user, while a given one is put in the
  // path. The result is the same for all three calls, so the difference is only visible in the
  // recorded paths.
  EXPECT_EQ(fake.invoke(brain_get_alpha_list_options, "brain_get_alpha_list_options", "{}"),
            expected);
  EXPECT_EQ(fake.invoke(brain_get_alpha_list_options, "brain_get_alpha_list_options",
                        R"({"userId":null})"),
            expected);
  EXPECT_EQ(fake.invoke(brain_get_alpha_list_options, "brain_get_alpha_list_options",
                        R"({"userId":"../x"})"),
            expected);
  // The template gathers requests for any user id, so the three calls above are found together in
  // the order they were sent.
  const auto sent = fake.brain.requests_to("OPTIONS", "/users/{user_id}/alphas");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/users/AB12345/alphas");
  EXPECT_EQ(sent[1].path, "/users/AB12345/alphas");
  // The slash in "../x" is sent as %2F, so the id stays a single path segment and can't climb to
  // another path.
  EXPECT_EQ(sent[2].path, "/users/..%2Fx/alphas");

  // The earlier calls already filled the log, so the refused call is judged by the log not growing
  // rather than by it being empty.
  const std::size_t before = fake.brain.requests().size();
  const std::string refused =
      fake.invoke(brain_get_alpha_list_options, "brain_get_alpha_list_options", R"({"userId":5})");
  EXPECT_EQ(
      refused.rfind("error: invalid args `userId` for command `brain_get_alpha_list_options`: ", 0),
      0u)
      << refused;
  EXPECT_EQ(fake.brain.requests().size(), before);

  // As with the leaderboard, the message has no status code or body.
  fake.brain.script("OPTIONS", "/simulations", fakes::FakeAnswer::json("{}", 500));
  EXPECT_EQ(fake.invoke(brain_get_simulation_options, "brain_get_simulation_options", "{}"),
            "error: OPTIONS /simulations returned error status");
  // An array is well-formed JSON but not the object expected, so it ends as a parse error. The
  // message shows the user id as given, "U 2", without path encoding.
  fake.brain.script("OPTIONS", "/users/{user_id}/alphas", fakes::FakeAnswer::json("[]"));
  EXPECT_EQ(fake.invoke(brain_get_alpha_list_options, "brain_get_alpha_list_options",
                        R"({"userId":"U 2"})"),
            "error: failed to parse OPTIONS /users/U 2/alphas response");
}

}  // namespace
}  // namespace signalyard::commands
