#include "common/url.h"

#include <gtest/gtest.h>

namespace signalyard::common {
namespace {

TEST(FormQuery, KeepsPairOrderAndEncodesLikeAFormSerializer) {
  EXPECT_EQ(build_query({}), "");
  EXPECT_EQ(build_query({{"b", "2"}, {"a", "1"}, {"b", "3"}}), "b=2&a=1&b=3");
  struct Case {
    const char* text;
    const char* encoded;
  };
  const Case cases[] = {
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"~", "%7E"},
      {"&=+/?#%", "%26%3D%2B%2F%3F%23%25"},
      {"x,y:z", "x%2Cy%3Az"},
      {"\xC3\xA9", "%C3%A9"},
      {"\n\x7F", "%0A%7F"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_urlencode(c.text), c.encoded) << c.text;
  }
  EXPECT_EQ(build_query({{"search", "close / open"}, {"limit", "50"}, {"", ""}}),
            "search=close+%2F+open&limit=50&=");
}

TEST(FormQuery, AppendsToAnExistingQueryBeforeTheFragment) {
  const QueryPairs pairs = {{"offset", "0"}, {"q", "a b"}};
  EXPECT_EQ(append_query("https://h/p", pairs), "https://h/p?offset=0&q=a+b");
  EXPECT_EQ(append_query("https://h/p?x=1", pairs), "https://h/p?x=1&offset=0&q=a+b");
  EXPECT_EQ(append_query("https://h/p?", pairs), "https://h/p?offset=0&q=a+b");
  EXPECT_EQ(append_query("https://h/p?x=1&", pairs), "https://h/p?x=1&offset=0&q=a+b");
  EXPECT_EQ(append_query("https://h/p#top", pairs), "https://h/p?offset=0&q=a+b#top");
  EXPECT_EQ(append_query("https://h/p?x=1", {}), "https://h/p?x=1");
}

TEST(PathSegment, EncodesEverythingThatCouldLeaveTheSegment) {
  struct Case {
    const char* segment;
    const char* encoded;
  };
  const Case cases[] = {
      {"AbC12-._~", "AbC12-._~"},
      {"a/b", "a%2Fb"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"../x", "..%2Fx"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"a b+c", "a%20b%2Bc"},
      {"\xC3\xA9", "%C3%A9"},
      {"\\;=&", "%5C%3B%3D%26"},
  };
  for (const auto& c : cases) {
    auto encoded = encode_path_segment(c.segment);
    ASSERT_TRUE(encoded) << c.segment;
    EXPECT_EQ(*encoded, c.encoded) << c.segment;
  }
  auto empty = encode_path_segment("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty path segment");
}

TEST(UrlResolution, ResolvesReferencesAgainstABase) {
  const std::string base = "https://api.example.com/a/b/c?x=1#frag";
  struct Case {
    const char* reference;
    const char* expected;
  };
  const Case cases[] = {
      {"d", "https://api.example.com/a/b/d"},
      {"../x", "https://api.example.com/a/x"},
      {"../../../../x", "https://api.example.com/x"},
      {"./d/./e/../f", "https://api.example.com/a/b/d/f"},
      {"/persona?inquiry=abc&x=1", "https://api.example.com/persona?inquiry=abc&x=1"},
      {"?q=2", "https://api.example.com/a/b/c?q=2"},
      {"#g", "https://api.example.com/a/b/c?x=1#g"},
      {"", "https://api.example.com/a/b/c?x=1"},
      {"//Other.Example.org/p", "https://other.example.org/p"},
      {"http://HOST.example:80/p/../q", "http://host.example/q"},
      {"https://verify.example.net:8443/s?t=1", "https://verify.example.net:8443/s?t=1"},
      {"https://example.net", "https://example.net/"},
      {"  /p q\n", "https://api.example.com/p%20q"},
      {"/caf\xC3\xA9", "https://api.example.com/caf%C3%A9"},
      {"/%2E%2E/x", "https://api.example.com/%2E%2E/x"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_url(base, c.reference);
    ASSERT_TRUE(resolved) << c.reference << ": " << resolved.error().full_text();
    EXPECT_EQ(*resolved, c.expected) << c.reference;
  }
}

TEST(UrlResolution, RejectsWhatDoesNotParse) {
  EXPECT_FALSE(resolve_url("not a url", "/x"));
  EXPECT_FALSE(resolve_url("/relative/base", "/x"));
  EXPECT_FALSE(resolve_url("https://api.example.com/", "https://bad host/"));
  EXPECT_FALSE(resolve_url("https://api.example.com/", "https://h:99999/"));
  EXPECT_FALSE(normalize_url("relative/path"));
  EXPECT_FALSE(normalize_url(""));
  auto ok = normalize_url("HTTPS://Example.COM:443/a/./b/../c");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "https://example.com/a/c");
}

TEST(UrlOrigin, ComparesSchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://user:pw@API.example.com/a?b#c", "https://api.example.com:443"},
      {"https://api.example.com:443/", "https://api.example.com:443"},
      {"http://api.example.com/", "http://api.example.com:80"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    auto origin = url_origin(c.url);
    ASSERT_TRUE(origin) << c.url;
    EXPECT_EQ(*origin, c.origin) << c.url;
  }
  EXPECT_FALSE(url_origin("nope"));
}

TEST(UrlForLog, DropsCredentialsQueryAndFragment) {
  EXPECT_EQ(url_for_log("https://user:secret@h.example:8443/a/b?token=t#f"),
            "https://h.example:8443/a/b");
  EXPECT_EQ(url_for_log("https://h.example"), "https://h.example/");
  EXPECT_EQ(url_for_log("::"), "(invalid URL)");
}

}  // namespace
}  // namespace signalyard::common
