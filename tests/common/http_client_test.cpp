/*
 * Runs HttpClient against in-process FakeHttpServer instances over real connections. A typical
 * test registers routes, sends through a client from make_client, and then compares both the
 * response and the requests the server recorded. Failures come at two stages: send itself can
 * fail, or it can return a response whose body accessors fail. Many checks compare exact error
 * texts, so rewording a client message breaks them.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/url.h"
#include "fakes/fake_http_server.h"

namespace signalyard::common {
namespace {

using fakes::FakeAnswer;
using fakes::FakeHttpServer;
using namespace std::chrono_literals;

// Direct connections, so that a proxy set in the test machine's environment cannot interfere.
HttpClient make_client(HttpClientOptions options = {}) {
  // This overwrites the caller's choice, so a test that wants environment proxies has to call
  // HttpClient::create itself.
  options.proxies_from_environment = false;
  auto client = HttpClient::create(std::move(options));
  if (!client) throw std::runtime_error(client.error().full_text());
  return std::move(*client);
}

// Unwraps a response or throws, which ends the test as failed. Only a failed send throws: an
// unfollowed 302 or a body that was cut short still comes back as a response.
HttpResponse send_ok(const HttpClient& client, HttpRequest request) {
  auto response = client.send(std::move(request));
  if (!response) throw std::runtime_error("request failed: " + response.error().full_text());
  return std::move(*response);
}

// Decoding the body can fail after a successful send, so it has its own check here. Tests that
// expect a body error call text() or bytes() directly.
std::string text_of(const HttpResponse& response) {
  auto text = response.text();
  if (!text) throw std::runtime_error("body failed: " + text.error().full_text());
  return *text;
}

// Sets and unsets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  // A null value in the list means that the variable is to be unset. Each old value is recorded
  // before its variable changes.
  ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> changes) {
    for (const auto& [name, value] : changes) {
      const char* old = std::getenv(name);
      // The old value is copied into a string because the pointer from getenv may stop being valid
      // once setenv changes the variable.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  // Restores by value or by unsetting, so a variable that did not exist before the test does not
  // remain as an empty one.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // nullopt records that the variable was not set, which differs from being set to an empty
  // string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClientCookies, PersistWithinOneClientAndNeverCrossToAnother) {
  FakeHttpServer server;
  server.route("POST", "/authentication",
               FakeAnswer::with_status(201).header("Set-Cookie", "t=abc123; Path=/; HttpOnly"));
  server.route("GET", "/hop",
               FakeAnswer::redirect(302, "/me").header("Set-Cookie", "hop=1; Path=/"));
  server.route("GET", "/me", FakeAnswer::text("me"));

  // Each client has a cookie store of its own, so the login made through the first must not show
  // in requests from the second.
  auto first = make_client();
  auto second = make_client();
  send_ok(first, HttpRequest(HttpMethod::kPost, server.url("/authentication")));
  send_ok(first, HttpRequest(HttpMethod::kGet, server.url("/me")));
  send_ok(second, HttpRequest(HttpMethod::kGet, server.url("/me")));
  // A cookie set by a redirect answer goes with the next hop.
  send_ok(second, HttpRequest(HttpMethod::kGet, server.url("/hop")));

  const auto requests = server.requests();
  // Four sends make five requests, because /hop is followed to /me. Indexes 1 and 2 are the plain
  // /me calls of the first and second client, 3 is /hop and 4 is its redirect target.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1].header("Cookie"), "t=abc123");
  EXPECT_EQ(requests[2].header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[3].header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[4].path, "/me");
  EXPECT_EQ(requests[4].header("Cookie"), "hop=1");
}

TEST(HttpClientBody, DecodesContentEncodings) {
  const std::string expected = "{\"message\":\"decoded \xE2\x9C\x93\"}";
  const char gzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\x4d\x2d\x2e\x4e\x4c\x4f\x55\xb2\x52"
      "\x4a\x49\x4d\xce\x4f\x49\x4d\x51\x78\x34\x67\xb2\x52\x2d\x00\xfa\x93\x15\xad\x19\x00\x00"
      "\x00";
  const char deflate[] =
      "\x78\x9c\xab\x56\xca\x4d\x2d\x2e\x4e\x4c\x4f\x55\xb2\x52\x4a\x49\x4d\xce\x4f\x49\x4d\x51"
      "\x78\x34\x67\xb2\x52\x2d\x00\x76\x9b\x09\x99";
  const char brotli[] =
      "\x0b\x0c\x80\x7b\x22\x6d\x65\x73\x73\x61\x67\x65\x22\x3a\x22\x64\x65\x63\x6f\x64\x65\x64"
      "\x20\xe2\x9c\x93\x22\x7d\x03";
  // The lengths are given explicitly because compressed data may hold NUL bytes, and the 1 taken
  // off each size drops the terminator that the literal adds.
  const std::map<std::string, std::string> encoded = {
      {"gzip", std::string(gzip, sizeof gzip - 1)},
      {"deflate", std::string(deflate, sizeof deflate - 1)},
      {"br", std::string(brotli, sizeof brotli - 1)},
  };

  FakeHttpServer server;
  auto client = make_client();
  for (const auto& [encoding, bytes] : encoded) {
    server.route("GET", "/" + encoding,
                 FakeAnswer::json(bytes).header("Content-Encoding", encoding));
    const auto response =
        send_ok(client, HttpRequest(HttpMethod::kGet, server.url("/" + encoding)));
    EXPECT_EQ(text_of(response), expected) << encoding;
  }
  // One request has to offer all three encodings, so looking at the first one recorded is enough.
  const auto accepted = server.requests().at(0).header("Accept-Encoding").value_or("");
  for (const char* encoding : {"gzip", "deflate", "br"}) {
    EXPECT_NE(accepted.find(encoding), std::string::npos) << accepted;
  }

  // A body that does not decode is a body error, not a silent empty body.
  server.route("GET", "/broken", FakeAnswer::json("not gzip").header("Content-Encoding", "gzip"));
  auto broken = client.send(HttpRequest(HttpMethod::kGet, server.url("/broken")));
  // The decoding error may surface from send or later from text(). Both are accepted, but a
  // readable body is not.
  if (broken) {
    EXPECT_FALSE(broken->text());
  } else {
    EXPECT_EQ(broken.error().message(), "could not decode the response body");
  }
}

TEST(HttpClientBody, SinkTakesTheFinalBodyAsSentPieceByPiece) {
  FakeHttpServer server;
  // Bytes that claim gzip: a sink must get them unchanged, never decoded.
  const std::string body = "\x1f\x8b not really gzip";
  FakeAnswer hop = FakeAnswer::redirect(302, "/file").header("Content-Type", "text/html");
  hop.body = "<a href=/file>moved</a>";  // skipped: only the final body reaches the sink
  server.route("GET", "/hop", hop);
  server.route(
      "GET", "/file",
      FakeAnswer::bytes(body, "application/octet-stream").header("Content-Encoding", "gzip"));
  auto client = make_client();
  std::string received;
  // The sink may be called several times for one body, so every status is collected. Comparing
  // them as a set accepts any number of pieces while still showing that nothing from the 302
  // answer got through.
  std::vector<std::uint16_t> statuses;
  std::optional<std::string> length;
  auto response = client.send(
      HttpRequest(HttpMethod::kGet, server.url("/hop"))
          .set_body_sink([&](std::uint16_t status, const HttpHeaders& h, std::string_view piece) {
            statuses.push_back(status);
            length = std::string(h.get("Content-Length").value_or(""));
            received.append(piece);
            return true;
          }));
  ASSERT_TRUE(response) << response.error().full_text();
  EXPECT_EQ(received, body);
  EXPECT_EQ(std::set<std::uint16_t>(statuses.begin(), statuses.end()),
            std::set<std::uint16_t>{200});
  // The sink sees the headers of the final answer, whose length counts the bytes as sent.
  EXPECT_EQ(length, std::to_string(body.size()));
  // The body went to the sink, so the response holds none of it; reading it still succeeds and
  // gives an empty string.
  EXPECT_EQ(response->bytes().value(), "");
  // Request 1 is the one for /file after the redirect. With a sink the client offers no encodings,
  // since it would hand over compressed bytes undecoded.
  EXPECT_EQ(server.requests().at(1).header("Accept-Encoding"), std::nullopt);

  // A sink that refuses ends the transfer with an error of the response.
  auto refused = client.send(HttpRequest(HttpMethod::kGet, server.url("/file"))
                                 .set_body_sink([](std::uint16_t, const HttpHeaders&,
                                                   std::string_view) { return false; }));
  // The send still succeeds here, as status and headers had arrived before the sink refused. The
  // refusal is reported when the body is read.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->bytes().error().message(), "response body refused by the receiver");
}

TEST(HttpClientRequests, HttpsOnlyClientsRefusePlainUrlsBeforeSending) {
  FakeHttpServer server;
  HttpClientOptions options;
  options.https_only = true;
  auto client = make_client(options);
  auto response = client.send(HttpRequest(HttpMethod::kGet, server.url("/x")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "refused a URL that is not https");
  // The error alone would not show when the refusal happened; a count of zero shows that it came
  // before any request went out.
  EXPECT_EQ(server.request_count(), 0u);

  // Plain URLs are allowed again so that the missing CA file is the only reason left for create to
  // fail. It fails there and not at the first send.
  options.https_only = false;
  options.extra_ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(HttpClient::create(options));
}

TEST(HttpClientBody, InvalidUtf8BecomesReplacementCharacters) {
  FakeHttpServer server;
  server.route("GET", "/t", FakeAnswer::text("ok \xFF\xC3( \xE4\xB8\xAD"));
  auto client = make_client();
  const auto response = send_ok(client, HttpRequest(HttpMethod::kGet, server.url("/t")));
  // FF becomes one replacement character. C3 opens a two-byte sequence that "(" cannot complete,
  // so C3 alone is replaced and "(" is kept. The valid three-byte character passes unchanged, and
  // bytes() still returns the raw input.
  EXPECT_EQ(text_of(response), "ok \xEF\xBF\xBD\xEF\xBF\xBD( \xE4\xB8\xAD");
  EXPECT_EQ(response.bytes().value(), "ok \xFF\xC3( \xE4\xB8\xAD");
}

TEST(HttpClientBody, BodyCutShortIsAnErrorOfTheResponse) {
  FakeHttpServer server;
  FakeAnswer answer = FakeAnswer::json(std::string(5000, 'x'));
  // The server drops the connection long before the 5000 bytes are sent. Status and headers have
  // arrived by then and stay readable, while both body accessors must report an error instead of
  // returning the part received.
  answer.close_after_bytes = 100;
  server.route("GET", "/cut", answer);
  auto client = make_client();
  const auto response = send_ok(client, HttpRequest(HttpMethod::kGet, server.url("/cut")));
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_FALSE(response.text());
  EXPECT_FALSE(response.bytes());
}

TEST(HttpClientRedirects, FollowsAndReportsTheFinalUrl) {
  struct Case {
    int status;
    const char* method_after;
    bool keeps_body;
  };
  // 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat the method and
  // the body.
  const Case cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  FakeHttpServer server;
  auto client = make_client();
  for (const auto& c : cases) {
    // Clearing the record makes index 1 the redirected request in every round of the loop.
    server.clear_requests();
    // The relative Location resolves against the request path: from /a/start, "../final?x=1" leads
    // to /final?x=1.
    server.route("POST", "/a/start", FakeAnswer::redirect(c.status, "../final?x=1"));
    server.route(c.method_after, "/final", FakeAnswer::text("done"));
    const auto response = send_ok(
        client, HttpRequest(HttpMethod::kPost, server.url("/a/start")).set_json_body("{\"k\":1}"));
    EXPECT_EQ(response.status(), 200) << c.status;
    EXPECT_EQ(response.url(), server.url("/final?x=1")) << c.status;
    EXPECT_EQ(text_of(response), "done");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.status;
    EXPECT_EQ(requests[1].method, c.method_after) << c.status;
    EXPECT_EQ(requests[1].body, c.keeps_body ? "{\"k\":1}" : "") << c.status;
    // Content-Type describes the body, so it has to go whenever the body is dropped.
    EXPECT_EQ(requests[1].header("Content-Type").has_value(), c.keeps_body) << c.status;
  }
}

TEST(HttpClientRedirects, AuthorizationNeverReachesAnotherOrigin) {
  FakeHttpServer first;
  FakeHttpServer second;
  first.route("GET", "/same", FakeAnswer::redirect(307, "/landing"));
  first.route("GET", "/away", FakeAnswer::redirect(302, second.url("/landing")));
  first.route("GET", "/landing", FakeAnswer::text("first"));
  second.route("GET", "/landing", FakeAnswer::text("second"));
  second.route("GET", "/back", FakeAnswer::redirect(302, first.url("/landing")));
  // This chain leaves the first server, passes through /back on the second and ends at /landing on
  // the first again.
  first.route("GET", "/round", FakeAnswer::redirect(302, second.url("/back")));

  HttpClientOptions options;
  options.default_headers.add("User-Agent", "signalyard-test");
  auto client = make_client(options);
  const auto request = [&](const std::string& url) {
    return HttpRequest(HttpMethod::kGet, url)
        .set_basic_auth("user@example.com", "p:ss")
        .set_header("X-Trace", "t1");
  };
  // The password itself contains a colon. It is sent as it is, since basic authentication splits
  // at the first colon only.
  const std::string expected = "Basic " + base64_encode("user@example.com:p:ss");

  EXPECT_EQ(text_of(send_ok(client, request(first.url("/same")))), "first");
  EXPECT_EQ(text_of(send_ok(client, request(first.url("/away")))), "second");
  EXPECT_EQ(text_of(send_ok(client, request(first.url("/round")))), "first");

  const auto at_first = first.requests();
  const auto at_second = second.requests();
  ASSERT_EQ(at_first.size(), 5u);   // same, landing, away, round, landing
  ASSERT_EQ(at_second.size(), 2u);  // landing, back
  EXPECT_EQ(at_first[0].header("Authorization"), expected);
  EXPECT_EQ(at_first[1].header("Authorization"), expected);  // same origin: kept
  EXPECT_EQ(at_first[2].header("Authorization"), expected);
  // Only the credentials are held back from the other origin; the request's own X-Trace and the
  // client's default User-Agent still travel along.
  for (const auto& r : at_second) {
    EXPECT_EQ(r.header("Authorization"), std::nullopt) << r.path;
    EXPECT_EQ(r.header("X-Trace"), "t1") << r.path;
    EXPECT_EQ(r.header("User-Agent"), "signalyard-test") << r.path;
  }
  // Once dropped it stays dropped, even when the chain comes back to the first origin.
  EXPECT_EQ(at_first[4].path, "/landing");
  EXPECT_EQ(at_first[4].header("Authorization"), std::nullopt);
}

TEST(HttpClientRedirects, StopAfterTheLimitAndNeedALocation) {
  FakeHttpServer server;
  server.route("GET", "/loop", FakeAnswer::redirect(302, "/loop"));
  server.route("GET", "/nowhere", FakeAnswer::with_status(302));
  HttpClientOptions options;
  options.max_redirects = 3;
  auto client = make_client(options);

  auto looped = client.send(HttpRequest(HttpMethod::kGet, server.url("/loop")));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(), "too many redirects (more than 3)");
  // The first request and three followed redirects make four. The fourth answer redirects once
  // more, and that goes over the limit.
  EXPECT_EQ(server.request_count(), 4u);

  // Without a Location there is nowhere to go, so the 302 itself is the result and not an error.
  const auto unfollowed = send_ok(client, HttpRequest(HttpMethod::kGet, server.url("/nowhere")));
  EXPECT_EQ(unfollowed.status(), 302);
  EXPECT_EQ(unfollowed.url(), server.url("/nowhere"));
}

TEST(HttpClientHeaders, LookupIgnoresCaseAndSkipsValuesThatAreNotVisibleAscii) {
  FakeHttpServer server;
  server.route("GET", "/h",
               FakeAnswer::text("")
                   .header("X-RateLimit-Limit", "5")
                   .header("x-ratelimit-limit", "6")
                   .header("X-Utf8", "caf\xC3\xA9")
                   .header("X-Tab", "a\tb")
                   .header("Retry-After", "2.5"));
  auto client = make_client();
  const auto response = send_ok(client, HttpRequest(HttpMethod::kGet, server.url("/h")));
  const auto& headers = response.headers();
  EXPECT_EQ(headers.get("x-ratelimit-limit"), "5");
  EXPECT_EQ(headers.get("X-RATELIMIT-LIMIT"), "5");
  // get returns the first field of a name, while get_all returns all of them in the order
  // received, whatever case each was sent in.
  EXPECT_EQ(headers.get_all("X-RateLimit-Limit"), (std::vector<std::string_view>{"5", "6"}));
  EXPECT_EQ(response.header("retry-after"), "2.5");
  EXPECT_EQ(headers.get("x-tab"), "a\tb");
  EXPECT_EQ(headers.get("x-utf8"), std::nullopt);
  // get_all does not filter: the value that get hides for its non-ASCII bytes is still listed
  // here.
  EXPECT_EQ(headers.get_all("x-utf8"), (std::vector<std::string_view>{"caf\xC3\xA9"}));
  EXPECT_EQ(headers.get("x-missing"), std::nullopt);

  // Only the first field of a name counts: an invalid first value is not replaced by a later one.
  HttpHeaders repeated{{"Location", "/caf\xC3\xA9"}, {"location", "/ok"}};
  EXPECT_EQ(repeated.get("LOCATION"), std::nullopt);
  // set replaces every field of the name regardless of case, so the two entries become one and the
  // invalid first value no longer hides anything.
  repeated.set("LoCaTiOn", "/set");
  EXPECT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated.get("location"), "/set");
}

TEST(HttpClientRequests, SendsHeadersBodiesAndTargetsAsBuilt) {
  FakeHttpServer server;
  // The dots are percent-encoded because a plain ".." would be resolved as a parent directory and
  // turn /alphas/../check into /check.
  const std::string id = encode_path_segment("..").value();
  const std::string target =
      "/alphas/" + id + "/check?" + build_query({{"limit", "10"}, {"search", "a b&c"}});
  server.route("PATCH", "/alphas/%2E%2E/check", FakeAnswer::json("{}"));
  server.route("POST", "/authentication", FakeAnswer::with_status(204));

  HttpClientOptions options;
  options.default_headers = {{"Accept", "application/json;version=2.0"},
                             {"Accept-Language", "en-US,en;q=0.9"},
                             {"Cache-Control", "no-cache"}};
  auto client = make_client(options);
  // The lower-case name must replace the default "Accept" and not add a second field, hence the
  // header count of 1 below.
  send_ok(client, HttpRequest(HttpMethod::kPatch, server.url(target))
                      .set_header("accept", "application/json;version=4.0")
                      .set_json_body(R"({"name":"x"})"));
  send_ok(client, HttpRequest(HttpMethod::kPost, server.url("/authentication"))
                      .set_basic_auth("u\xC3\xA4", "p\xC3\xB6:w"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& patch = requests[0];
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.target, "/alphas/%2E%2E/check?limit=10&search=a+b%26c");
  EXPECT_EQ(patch.header_count("Accept"), 1u);
  EXPECT_EQ(patch.header("Accept"), "application/json;version=4.0");
  EXPECT_EQ(patch.header("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(patch.header("Content-Type"), "application/json");
  EXPECT_EQ(patch.header("Expect"), std::nullopt);
  EXPECT_EQ(patch.body, R"({"name":"x"})");

  const auto& login = requests[1];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.header("Authorization"), "Basic " + base64_encode("u\xC3\xA4:p\xC3\xB6:w"));
  // A POST without a body still states a length of 0, so the server does not have to guess whether
  // a body follows.
  EXPECT_EQ(login.header("Content-Length"), "0");
  EXPECT_EQ(login.header("Content-Type"), std::nullopt);
  EXPECT_EQ(login.body, "");
  EXPECT_EQ(login.header("Cache-Control"), "no-cache");

  // A URL as a user might type it is sent the way a browser would send it.
  server.route("GET", "/a%20b/caf%C3%A9", FakeAnswer::text("ok"));
  // The leading blank is dropped, and the space and é in the path are percent-encoded. The typed
  // query space becomes %20, whereas build_query above writes a space as "+".
  const auto typed =
      send_ok(client, HttpRequest(HttpMethod::kGet, " " + server.url("/a b/caf\xC3\xA9?q=x y")));
  EXPECT_EQ(typed.status(), 200);
  EXPECT_EQ(server.requests().back().target, "/a%20b/caf%C3%A9?q=x%20y");
}

TEST(HttpClientRequests, RejectsBadInputBeforeAnythingIsSent) {
  FakeHttpServer server;
  auto client = make_client();
  struct Case {
    HttpRequest request;
    const char* error;
  };
  // A value with CR LF would end its header line and start a second header, so it is refused, not
  // sent in a changed form.
  const Case cases[] = {
      {HttpRequest(HttpMethod::kGet, "not a url"), "invalid URL"},
      {HttpRequest(HttpMethod::kGet, "file:///etc/passwd"), "unsupported URL scheme"},
      {HttpRequest(HttpMethod::kGet, server.url("/x")).set_header("X-Bad", "a\r\nX-Evil: 1"),
       "invalid value for header X-Bad"},
      {HttpRequest(HttpMethod::kGet, server.url("/x")).set_header("Bad Name", "v"),
       "invalid header name"},
  };
  for (const auto& c : cases) {
    auto result = client.send(c.request);
    ASSERT_FALSE(result) << c.error;
    // Only the start of the message is compared, which leaves room for details after it.
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
  }
  EXPECT_EQ(server.request_count(), 0u);

  HttpClientOptions options;
  // Default headers are checked when the client is created, so a bad one fails there and not on
  // each later send.
  options.default_headers.add("User-Agent", "a\nb");
  EXPECT_FALSE(HttpClient::create(options));
}

TEST(HttpClientFailures, HungAnswersEndWithTheConfiguredTimeOut) {
  FakeHttpServer server;
  server.route("GET", "/hang", FakeAnswer::hanging());
  struct Case {
    std::chrono::milliseconds total;
    std::chrono::seconds low_speed_time;
    const char* error;
  };
  // Each case leaves one limit in reach. With 1000 ms in total, the 60 s stall limit cannot come
  // first; with a total of 0, only the stall limit of 1 s ends the transfer.
  const Case cases[] = {
      {1000ms, 60s, "request timed out after 1 s"},
      {0ms, 1s, "transfer stalled: less than 1 byte/s for 1 s"},
  };
  for (const auto& c : cases) {
    HttpClientOptions options;
    options.timeout = c.total;
    options.low_speed_time = c.low_speed_time;
    auto client = make_client(options);
    auto result = client.send(HttpRequest(HttpMethod::kGet, server.url("/hang")));
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
  }
  // The per-request limit overrides the client's.
  auto client = make_client();
  auto result = client.send(HttpRequest(HttpMethod::kGet, server.url("/hang")).set_timeout(1500ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "request timed out after 1.5 s");
}

TEST(HttpClientFailures, StopRequestAbortsTheTransfer) {
  FakeHttpServer server;
  server.route("GET", "/hang", FakeAnswer::hanging());
  auto client = make_client();

  std::stop_source stop;
  // The sender thread writes this without a lock; it is read only after join, which orders the two
  // accesses.
  std::optional<Result<HttpResponse>> result;
  std::thread sender([&] {
    // The time limit only bounds a broken abort; the expected end is the stop request.
    result = client.send(HttpRequest(HttpMethod::kGet, server.url("/hang"))
                             .set_timeout(60s)
                             .set_stop_token(stop.get_token()));
  });
  // Waiting until the server has the request ensures that the stop hits a running transfer and not
  // one that has yet to start.
  ASSERT_TRUE(server.wait_for_requests(1, 30s));
  stop.request_stop();
  sender.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "request aborted");

  // Already stopped: nothing is sent.
  auto early =
      client.send(HttpRequest(HttpMethod::kGet, server.url("/x")).set_stop_token(stop.get_token()));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "request aborted");
  // The one request counted is the aborted /hang; the send with the stopped token added none.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClientFailures, ClosedPortIsConnectionRefused) {
  std::string url;
  {
    // The server lives only inside this block. Its destruction closes the port, and the copied URL
    // then points to one where nothing listens.
    FakeHttpServer server;
    url = server.url("/x");
  }
  auto client = make_client();
  auto result = client.send(HttpRequest(HttpMethod::kGet, url));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connection refused");
}

TEST(HttpClientProxy, UpperCaseHttpProxyIsUsedForPlainHttp) {
  FakeHttpServer proxy;
  std::string target;
  {
    // The target's own server is gone before the request is made, so an answer can only have come
    // through the proxy.
    FakeHttpServer closed;
    target = closed.url("/via-proxy");
  }
  // For plain HTTP a proxy receives the whole URL as the request target, so the route is
  // registered under the full URL and not under a path.
  proxy.route("GET", target, FakeAnswer::text("from proxy"));
  const std::string proxy_url = proxy.base_url();
  // The other variables are cleared because a value from the test machine could name another proxy
  // or exempt the target from proxying.
  ScopedEnvironment env({{"HTTP_PROXY", proxy_url.c_str()},
                         {"http_proxy", nullptr},
                         {"all_proxy", nullptr},
                         {"ALL_PROXY", nullptr},
                         {"no_proxy", nullptr},
                         {"NO_PROXY", nullptr}});

  HttpClientOptions options;
  options.proxies_from_environment = true;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client);
  const auto response = client->send(HttpRequest(HttpMethod::kGet, target));
  ASSERT_TRUE(response) << response.error().full_text();
  EXPECT_EQ(text_of(*response), "from proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, target);

  // Without environment proxies the same request goes direct and meets the closed port.
  auto direct = make_client();
  auto refused = direct.send(HttpRequest(HttpMethod::kGet, target));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connection refused");
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpClientConcurrency, OneClientServesManyThreadsWithOneCookieJar) {
  FakeHttpServer server;
  // The counters are atomic because the handler and the client threads may update them at the same
  // time.
  std::atomic<int> without_cookie{0};
  server.set_handler([&](const fakes::FakeRequest& r) -> std::optional<FakeAnswer> {
    if (r.path == "/login") return FakeAnswer::with_status(204).header("Set-Cookie", "s=1");
    if (r.header("Cookie") != "s=1") ++without_cookie;
    return FakeAnswer::text(r.query);
  });
  auto client = make_client();
  send_ok(client, HttpRequest(HttpMethod::kPost, server.url("/login")));

  constexpr int kThreads = 8;
  constexpr int kCalls = 10;
  std::atomic<int> mismatches{0};
  {
    // The jthreads join when this block ends, so the checks after it see the final counts.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Each query is unique, as i stays below 100: thread 3, call 7 sends n=307. An answer
          // delivered to the wrong thread would therefore show as a mismatch.
          const std::string query = "n=" + std::to_string(t * 100 + i);
          auto response = client.send(HttpRequest(HttpMethod::kGet, server.url("/echo?" + query)));
          if (!response || response->text().value_or("") != query) ++mismatches;
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(without_cookie.load(), 0);
  // One login and 8 times 10 echo calls make 81 requests, so none was lost or sent twice.
  EXPECT_EQ(server.request_count(), 1u + kThreads * kCalls);
}

}  // namespace
}  // namespace signalyard::common
