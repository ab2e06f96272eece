/*
 * Checks the calls that read one alpha and patch its metadata, end to end against a fake platform.
 * The fixture stores an account and an alpha there and hands the calls a context holding
 * credentials. Tests then look at two sides: the value or error a call returned, and the requests
 * the fake recorded. Scripted answers replace the fake's normal reply to force refusals. Context
 * and server are shared by the steps of a test, so the session and the request log carry over from
 * one step to the next unless the test clears the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_brain_alphas.h"
#include "fakes/fake_brain_server.h"
#include "wqb/client/alpha.h"
#include "wqb/client/alpha_test_bodies.h"
#include "wqb/client/discovery_test_fixture.h"
#include "wqb/session/client.h"
#include "wqb/session/config.h"
#include "wqb/session/manager.h"

namespace signalyard::wqb::client {
namespace {

using ::testing::HasSubstr;

using testing::kPassword;
using testing::kUsername;

// A fake platform holding alpha A1, and a context whose holder has the account's credentials,
// so that the first call logs in by itself.
class AlphaCallsTest : public ::testing::Test {
 protected:
  AlphaCallsTest() {
    fakes::FakeBrainAccount account;
    account.username = kUsername;
    account.password = kPassword;
    account.user_id = testing::kUserId;
    brain_.add_account(account);
    alphas_->put_alpha("A1", test_bodies::kFullAlpha);
    // Both address arguments point at the fake, so a call lands there whichever of the two it
    // uses.
    context_.config = session::make_brain_api_config(brain_.base_url(), brain_.base_url());
    context_.session_manager = std::make_shared<session::BrainSessionManager>();
    context_.session_manager->state.credentials = session::BrainCredentials{kUsername, kPassword};
  }

  // Counts the login requests still in the fake's log. Where a test clears the log first, the
  // count means re-logins since then and not the total.
  std::size_t logins() const { return brain_.count("POST", "/authentication"); }
  // The pattern matches any alpha id, so a test that cares about the id must also check the path.
  // The vector is a copy taken now; fetch it after the calls under test.
  std::vector<fakes::FakeRequest> patches() const {
    return brain_.requests_to("PATCH", "/alphas/{id}");
  }

  fakes::FakeBrainServer brain_;
  // Initialised from brain_, so brain_ must stay declared above it: members are built in
  // declaration order.
  std::shared_ptr<fakes::FakeBrainAlphas> alphas_ = fakes::install_fake_brain_alphas(brain_);
  session::BrainClientContext context_;
};

// Leaves category and description unset, so its body has a null category and no regular member.
AlphaMetadataUpdate name_colour_tag() {
  AlphaMetadataUpdate update;
  update.name = "s1_close";
  update.color = "GREEN";
  update.tags = std::vector<std::string>{"step1"};
  return update;
}

// Category is the one member written even when unset, as an explicit null; the others are left
// out. The order is category, regular, name, color, tags, and since whole texts are compared, a
// moved member fails the test.
TEST(AlphaPatchBody, MembersInOrderWithExplicitNull) {
  struct Case {
    AlphaMetadataUpdate update;
    const char* body;
  };
  AlphaMetadataUpdate only_tags;
  only_tags.tags = std::vector<std::string>{"a", "b"};
  // A list that is set but empty is still sent, as an empty array. Only an unset list leaves the
  // key out.
  AlphaMetadataUpdate empty_tags;
  empty_tags.tags = std::vector<std::string>{};
  // The quote and the newline must come out escaped, the slash and the Chinese character as they
  // are.
  AlphaMetadataUpdate only_description;
  only_description.description = "why \"this\"\n/组";
  // Filled by position, so this line depends on the struct's field order: category, description,
  // name, color, tags.
  AlphaMetadataUpdate everything{"PRICE_REVERSION", "d", "n", "RED", std::vector<std::string>{"t"}};
  const Case cases[] = {
      {name_colour_tag(),
       R"({"category":null,"name":"s1_close","color":"GREEN","tags":["step1"]})"},
      {only_tags, R"({"category":null,"tags":["a","b"]})"},
      {empty_tags, R"({"category":null,"tags":[]})"},
      {only_description, R"({"category":null,"regular":{"description":"why \"this\"\n/组"}})"},
      {AlphaMetadataUpdate{}, R"({"category":null})"},
      {everything,
       R"({"category":"PRICE_REVERSION","regular":{"description":"d"},"name":"n","color":"RED",)"
       R"("tags":["t"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_alpha_patch_body(c.update), c.body);
  }
  const common::HttpRequest request = build_alpha_patch_request("http://h/alphas/A1", only_tags);
  EXPECT_EQ(request.method, common::HttpMethod::kPatch);
  EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"category":null,"tags":["a","b"]})");
}

TEST_F(AlphaCallsTest, FetchAndPatchReturnThePlatformsAlpha) {
  auto fetched = fetch_alpha(context_, "A1");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().full_text();
  // This id comes from the stored body; the alpha is registered under A1, so the argument is not
  // simply echoed.
  EXPECT_EQ(fetched->id, "kqx7Vz1");
  EXPECT_EQ(fetched->name, "s1_close");
  EXPECT_EQ(fetched->is_metrics->checks.size(), 3u);
  EXPECT_EQ(logins(), 1u);

  AlphaMetadataUpdate update = name_colour_tag();
  update.name = "renamed";
  auto patched = call_alpha_endpoint(context_, "A1", update);
  ASSERT_TRUE(patched.has_value()) << patched.error().full_text();
  EXPECT_EQ(patched->name, "renamed");
  EXPECT_EQ(patched->color, "GREEN");
  EXPECT_EQ(patched->category, std::nullopt);
  EXPECT_EQ(patched->tags, std::vector<std::string>{"step1"});
  EXPECT_EQ(logins(), 1u);  // the session is reused

  // The size is asserted rather than expected because the lines below index the first element.
  const auto sent = patches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/alphas/A1");
  EXPECT_EQ(sent[0].body, R"({"category":null,"name":"renamed","color":"GREEN","tags":["step1"]})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Accept"), "application/json;version=2.0");
}

TEST_F(AlphaCallsTest, RejectedPatchIsResentOnceWithTheSameBytes) {
  ASSERT_TRUE(fetch_alpha(context_, "A1").has_value());  // logged in
  // The first send uses up this single 401. The call then logs in again, which takes the login
  // count from 1 to 2, and the second send gets the fake's normal answer.
  brain_.script("PATCH", "/alphas/{id}", fakes::FakeBrainServer::unauthorized());
  auto patched = call_alpha_endpoint(context_, "A1", name_colour_tag());
  ASSERT_TRUE(patched.has_value()) << patched.error().full_text();
  EXPECT_EQ(logins(), 2u);
  const auto sent = patches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body,
            R"({"category":null,"name":"s1_close","color":"GREEN","tags":["step1"]})");
  EXPECT_EQ(sent[1].body, sent[0].body);
  // The resend went out on the new session.
  EXPECT_NE(sent[1].header("Cookie"), sent[0].header("Cookie"));
}

// A 401, or a 403 whose text speaks of authentication, leads to one re-login and one resend. Other
// answers are judged as they come, with no new login.
TEST_F(AlphaCallsTest, StatusRules) {
  ASSERT_TRUE(fetch_alpha(context_, "A1").has_value());  // logged in once
  struct Case {
    int status;
    std::string body;
    int answers;  // how many sends get this answer
    std::size_t relogins;
    std::string error;  // empty: succeeds
  };
  // The first case scripts two 401 answers, so the resend is refused too and the call gives up
  // instead of looping. The 403 rows differ only in text, and here letter case matters: the
  // all-capitals wording causes no re-login. The last two rows have a success status but fail on
  // the body: an empty one is not JSON, and one with only an id is JSON but no complete alpha.
  const Case cases[] = {
      {401, R"({"detail":"Incorrect authentication credentials."})", 2, 1,
       "PATCH /alphas/A1 returned error status"},
      {403, R"({"detail":"The Authentication credentials were not provided here."})", 1, 1, ""},
      {403, "不正确的身份认证信息", 1, 1, ""},
      {403, R"({"detail":"You do not have permission to perform this action."})", 1, 0,
       "PATCH /alphas/A1 returned error status"},
      {403, R"({"detail":"AUTHENTICATION CREDENTIALS"})", 1, 0,
       "PATCH /alphas/A1 returned error status"},
      {404, R"({"detail":"Not found."})", 1, 0, "PATCH /alphas/A1 returned error status"},
      {500, "oops", 1, 0, "PATCH /alphas/A1 returned error status"},
      {204, "", 1, 0, "failed to parse PATCH /alphas/A1 response"},
      {200, R"({"id":"A1"})", 1, 0,
       "failed to parse PATCH /alphas/A1 response after consultant-compatible sanitization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Clearing the log makes both counts start at zero for each case, while the session in the
    // context lives on.
    brain_.clear_requests();
    brain_.script("PATCH", "/alphas/{id}", fakes::FakeAnswer::json(c.body, c.status), c.answers);
    auto result = call_alpha_endpoint(context_, "A1", name_colour_tag());
    EXPECT_EQ(logins(), c.relogins);
    // One send plus one resend per re-login: 1 + 1 = 2 for the 401 row, 1 + 0 = 1 for the 404 row.
    EXPECT_EQ(patches().size(), 1 + c.relogins);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().full_text();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
    // A scripted answer left over would mean too few sends, and it would leak into the next case.
    EXPECT_EQ(brain_.pending_scripts(), 0u);
  }
}

// An id is percent-encoded as a single path segment, so a slash, two dots, a question mark or a
// hash in it cannot change which address is called.
TEST_F(AlphaCallsTest, IdsStayOneSegment) {
  alphas_->put_alpha("x/submit", test_bodies::kMinimalAlpha);
  alphas_->put_alpha("..", test_bodies::kMinimalAlpha);
  alphas_->put_alpha("a b?c#d", test_bodies::kMinimalAlpha);
  struct Case {
    const char* id;
    const char* path;
  };
  const Case cases[] = {{"x/submit", "/alphas/x%2Fsubmit"},
                        {"..", "/alphas/%2E%2E"},
                        {"a b?c#d", "/alphas/a%20b%3Fc%23d"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    brain_.clear_requests();
    auto fetched = fetch_alpha(context_, c.id);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().full_text();
    // The minimal body carries the id a1 whatever id it is stored under.
    EXPECT_EQ(fetched->id, "a1");
    const auto gets = brain_.requests_to("GET", "/alphas/{id}");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].path, c.path);
  }

  brain_.clear_requests();
  // An empty id is refused before anything goes out, even a login: the log cleared above must stay
  // empty.
  auto empty = call_alpha_endpoint(context_, "", name_colour_tag());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "failed to call PATCH /alphas/");
  EXPECT_THAT(empty.error().full_text(), HasSubstr("empty alpha id"));
  EXPECT_TRUE(brain_.requests().empty());
}

// Login failures reach the caller with their own message, not wrapped in a text about the alpha
// call as the empty id is.
TEST_F(AlphaCallsTest, SessionErrorsPassThroughUnchanged) {
  context_.session_manager->state.credentials.reset();
  auto fetched = fetch_alpha(context_, "A1");
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message(), session::kMissingCredentialsText);

  // A rejected call whose re-login is refused ends with the login's text.
  context_.session_manager->state.credentials = session::BrainCredentials{kUsername, kPassword};
  // Logs in while the password is still right, so the refusal below comes from the re-login and
  // not from a first login.
  ASSERT_TRUE(fetch_alpha(context_, "A1").has_value());
  // Changes the password on the platform only; the context keeps the old one.
  brain_.update_account(kUsername, [](fakes::FakeBrainAccount& a) { a.password = "changed"; });
  // This 401 is what makes the call log in again, now with the outdated password.
  brain_.script("GET", "/alphas/{id}", fakes::FakeBrainServer::unauthorized());
  auto refused = fetch_alpha(context_, "A1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "账号或密码错误");
}

}  // namespace
}  // namespace signalyard::wqb::client
