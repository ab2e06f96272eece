/*
 * Checks the records and requests used for signing in. The two parsers turn response text into an
 * authentication record and a user profile, and return an error for a wrong shape instead of
 * filling in defaults. The reject tests change one thing at a time in otherwise good input, so a
 * failure points at one rule. The last test builds the login, session, profile and face-check
 * requests and inspects them without sending any.
 */
#include <gtest/gtest.h>

#include <string>

#include "wqb/session/auth.h"

namespace signalyard::wqb::session {
namespace {

// Shared by the reading test and, through profile_with, by the reject cases, which search for
// exact pieces of it; a change in spacing or member order here breaks those searches. "extra" and
// "n" are keys the record does not have, one of them nested so that a whole subtree must be
// skipped.
constexpr const char* kProfile =
    R"({"id":"AB1","email":"a@b.c","telephone":null,"firstName":"A","lastName":"B",)"
    R"("fullName":"A B","gender":null,"dateCreated":"2024-01-02T03:04:05-05:00",)"
    R"("dateVerified":null,"dateApproved":null,"verified":true,"approved":false,)"
    R"("address":{"country":"CN"},"education":{"university":null},)"
    R"("auxiliary":{"campaign":{"campaign":null,"source":"web","medium":null,"term":null,)"
    R"("content":null}},"geniusLevel":"GOLD","extra":{"nested":[1,2,{"x":null}]},"n":5})";

// The profile text with one piece replaced.
std::string profile_with(const std::string& from, const std::string& to) {
  std::string text = kProfile;
  // The piece must occur in the profile, and only its first occurrence is replaced. On a miss the
  // check below reports the piece, and replace then throws std::out_of_range, because npos lies
  // past the end of the text.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(AuthenticationResponseRecord, ReadsTheSessionFacts) {
  // The space and line break after the object are allowed; other text after it is refused in the
  // next test.
  auto r = parse_authentication_response(
      R"({"user":{"id":"AB1","name":"x"},"token":{"expiry":14400},"permissions":["A","b"]} )"
      "\n");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->user.id, "AB1");
  EXPECT_EQ(r->token.expiry, 14400.0);
  EXPECT_EQ(r->permissions, (std::vector<std::string>{"A", "b"}));

  // The parser judges types, not meaning: a negative fractional expiry, an empty id and an empty
  // permission list all read.
  auto fraction = parse_authentication_response(
      R"({"user":{"id":""},"token":{"expiry":-14399.5},"permissions":[]})");
  ASSERT_TRUE(fraction);
  EXPECT_EQ(fraction->token.expiry, -14399.5);
  EXPECT_TRUE(fraction->permissions.empty());
  EXPECT_EQ(fraction->user.id, "");

  // Arrays work at both levels: the outer one gives user, token and permissions in that order, and
  // the inner ones give each record's fields.
  auto positional = parse_authentication_response(R"([["AB2"],[60],["P"]])");
  ASSERT_TRUE(positional) << positional.error().full_text();
  EXPECT_EQ(positional->user.id, "AB2");
  EXPECT_EQ(positional->token.expiry, 60.0);
}

TEST(AuthenticationResponseRecord, RejectsWrongShapes) {
  // No value is converted or defaulted: "14400" is not a number, null permissions are not an empty
  // list, and a single non-string entry spoils the whole list. The last entry is the positional
  // form with permissions left out.
  const char* bad[] = {
      "",
      "null",
      R"({"user":{"id":"A"},"token":{"expiry":"14400"},"permissions":[]})",
      R"({"user":{"id":"A"},"token":{"expiry":null},"permissions":[]})",
      R"({"user":{"id":"A"},"token":{"expiry":1},"permissions":null})",
      R"({"user":{"id":"A"},"token":{"expiry":1},"permissions":["x",1]})",
      R"({"user":{"id":"A"},"token":{"expiry":1}})",
      R"({"user":{"id":7},"token":{"expiry":1},"permissions":[]})",
      R"({"user":{"id":"A"},"user":{"id":"B"},"token":{"expiry":1},"permissions":[]})",
      R"({"user":{"id":"A"},"token":{"expiry":1},"permissions":[]} {})",
      R"({"user":{"id":"A"},"token":{"expiry":1},"permissions":[]}x)",
      R"([["A"],[1]])",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parse_authentication_response(text)) << text;
  }
}

TEST(UserProfileRecord, ReadsEveryFieldAndSkipsUnknownKeys) {
  auto p = parse_user_profile(kProfile);
  ASSERT_TRUE(p) << p.error().full_text();
  EXPECT_EQ(p->id, "AB1");
  EXPECT_EQ(p->email, "a@b.c");
  EXPECT_EQ(p->telephone, std::nullopt);
  EXPECT_EQ(p->full_name, "A B");
  EXPECT_EQ(p->date_created, "2024-01-02T03:04:05-05:00");
  EXPECT_TRUE(p->verified);
  EXPECT_FALSE(p->approved);
  EXPECT_EQ(p->address.country, "CN");
  EXPECT_EQ(p->education.university, std::nullopt);
  EXPECT_EQ(p->auxiliary.campaign.source, "web");
  EXPECT_EQ(p->genius_level, "GOLD");

  // Optional texts may be missing altogether, not just null. The auxiliary and campaign objects
  // must still be there, even if empty, as the reject cases below show.
  auto minimal = parse_user_profile(
      R"({"id":"","verified":false,"approved":false,"address":{},"education":{},)"
      R"("auxiliary":{"campaign":{}}})");
  ASSERT_TRUE(minimal) << minimal.error().full_text();
  EXPECT_EQ(minimal->auxiliary.campaign, CampaignDto{});
  EXPECT_EQ(minimal->genius_level, std::nullopt);
}

TEST(UserProfileRecord, RejectsWrongShapes) {
  // The first case removes the trailing comma together with the member, so the text stays valid
  // JSON and the missing field alone causes the error. Flags must be real booleans: neither 1 nor
  // "true" will do.
  const std::string bad[] = {
      profile_with(R"("auxiliary":{"campaign":{"campaign":null,"source":"web","medium":null,)"
                   R"("term":null,"content":null}},)",
                   ""),
      profile_with(R"("auxiliary":{"campaign":{"campaign":null,"source":"web","medium":null,)"
                   R"("term":null,"content":null}})",
                   R"("auxiliary":null)"),
      profile_with(R"("auxiliary":{"campaign":{"campaign":null,"source":"web","medium":null,)"
                   R"("term":null,"content":null}})",
                   R"("auxiliary":{})"),
      profile_with(R"("verified":true)", R"("verified":1)"),
      profile_with(R"("verified":true)", R"("verified":"true")"),
      profile_with(R"("email":"a@b.c")", R"("email":"a@b.c","email":"d@e.f")"),
      profile_with(R"("id":"AB1")", R"("id":1)"),
      profile_with(R"("telephone":null)", R"("telephone":12345)"),
      profile_with(R"("address":{"country":"CN"})", R"("address":null)"),
      std::string(kProfile) + " []",
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(parse_user_profile(text)) << text;
  }
}

TEST(AuthRequests, UrlsAndCredentials) {
  const auto login = authentication_login_request("http://h:1", "a@b.c", "p:w");
  EXPECT_EQ(login.method, common::HttpMethod::kPost);
  EXPECT_EQ(login.url, "http://h:1/authentication");
  // Basic authentication joins user name and password with a colon before encoding, so this
  // password has a colon of its own to show that it is carried along unchanged.
  EXPECT_EQ(login.headers.get("Authorization"), "Basic YUBiLmM6cDp3");
  EXPECT_FALSE(login.body);

  EXPECT_EQ(authentication_request("http://h:1").url, "http://h:1/authentication");
  auto profile = user_profile_request("http://h:1", "..");
  ASSERT_TRUE(profile);
  // The id becomes one escaped path segment, in which each dot of ".." is written as %2E.
  EXPECT_EQ(profile->url, "http://h:1/users/%2E%2E");
  // An empty id gives no request, as there would be no user to name in the path.
  EXPECT_FALSE(user_profile_request("http://h:1", ""));

  // The poll address is used whole, query included, and the builder adds no headers of its own.
  const auto poll = face_check_poll_request("https://v.example/p?q=1");
  EXPECT_EQ(poll.method, common::HttpMethod::kPost);
  EXPECT_EQ(poll.url, "https://v.example/p?q=1");
  EXPECT_TRUE(poll.headers.empty());
}

}  // namespace
}  // namespace signalyard::wqb::session
