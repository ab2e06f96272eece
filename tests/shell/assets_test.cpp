/*
 * Covers what the shell exchanges with its pages: assets looked up by URI, messages parsed from
 * the page, replies and events turned into scripts, navigation verdicts, and the window settings.
 * A message is accepted only with the expected key, and a reply is formatted as JSON before it is
 * placed in a delivery script. The asset tests run on the files embedded in the build, so they
 * also depend on the contents of those pages.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/app_config.h"
#include "shell/bridge.h"

namespace signalyard::shell {
namespace {

// Built from pointer and size, so a NUL byte in an asset does not cut the text short.
std::string body(const AssetResponse& r) {
  return std::string(reinterpret_cast<const char*>(r.body.data()), r.body.size());
}

// Names must match exactly, including case, and the first match wins. A missing header gives an
// empty string, so comparing it with a non-empty expected value fails.
std::string header(const AssetResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

TEST(MimeTypeTest, ExtensionsMapToTheirContentTypes) {
  // The extension is matched without regard to case, as .WOFF2 shows, and only the last one
  // counts: "/archive.tar.gz" is looked up as gz, which has no type here. A dot in a folder name,
  // as in "/dir.d/file", is not an extension. Whatever is unknown falls back to
  // application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/assets/index-CreB7vb3.js", "text/javascript"},
      {"/assets/index-DnReaoj1.css", "text/css"},
      {"/assets/MaterialSymbolsOutlined-400-CxE5VWPK.ttf", "font/ttf"},
      {"/app-logo.png", "image/png"},
      {"/assets/brain-dark-logo-BGfA50zv.svg", "image/svg+xml"},
      {"/a/b.WOFF2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(AssetServerTest, ServesTheEmbeddedPagesWithTheirTypeAndThePolicy) {
  const AssetServer server(lib::embedded_files());
  for (const char* path : {"/index.html", "/splashscreen.html", "/app-logo.png"}) {
    // The paths begin with a slash, so kOrigin has to end without one; a doubled slash is not
    // found, as a later test shows.
    const auto r = server.serve(std::string(kOrigin) + path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.content_type, mime_type_for(path));
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(header(r, "Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  }
  const auto splash = server.serve("signalyard://localhost/splashscreen.html");
  EXPECT_NE(body(splash).find("正在启动工作环境..."), std::string::npos);
  EXPECT_EQ(body(splash).find("<script"), std::string::npos) << "the splash has no script";
  const auto host = server.serve("signalyard://localhost/index.html");
  EXPECT_NE(body(host).find(R"(<div id="app"></div>)"), std::string::npos);
}

TEST(AssetServerTest, RootQueryAndFragmentResolveToTheDocument) {
  const AssetServer server(lib::embedded_files());
  const auto index = body(server.serve("signalyard://localhost/index.html"));
  // The query and fragment are cut off before the lookup, and an empty path or "/" means the index
  // page. So "/#/alphas" asks for "/" and gets the same bytes as "/index.html"; the route after
  // the # is left to the page.
  for (const char* uri :
       {"signalyard://localhost", "signalyard://localhost/", "signalyard://localhost/?x=1",
        "signalyard://localhost/#/alphas", "signalyard://localhost/index.html?v=2#top"}) {
    const auto r = server.serve(uri);
    EXPECT_EQ(r.status, 200) << uri;
    EXPECT_EQ(body(r), index) << uri;
  }
}

TEST(AssetServerTest, AnythingElseIsNotFoundAndStillCarriesThePolicy) {
  const AssetServer server(lib::embedded_files());
  // Paths are matched as written. The "..", "." and %69 forms would all name index.html if they
  // were resolved, yet they give 404. The host must match as a whole, so "localhost.evil" fails
  // although it begins with the right name, and the scheme must match too.
  for (const char* uri :
       {"signalyard://localhost/missing.js", "signalyard://localhost/assets/../index.html",
        "signalyard://localhost/./index.html", "signalyard://localhost/%69ndex.html",
        "signalyard://localhost.evil/index.html", "signalyard://other/index.html",
        "https://localhost/index.html", "signalyard://localhost//index.html", ""}) {
    const auto r = server.serve(uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(header(r, "Content-Security-Policy"), kContentSecurityPolicy) << uri;
  }
}

TEST(BridgeMessageTest, ReadsInvocationsAndOpenRequestsCarryingTheKey) {
  // The arguments are JSON text inside a JSON string, so they are parsed twice: the outer parse
  // yields {"runId":"r1"} as text, the inner one turns that into the object compared below.
  auto invoke =
      parse_bridge_message(R"({"kind":"invoke","page":"p1","call":12,"cmd":"brain_stop_step1_run",)"
                           R"("args":"{\"runId\":\"r1\"}","key":"k1"})",
                           "k1");
  ASSERT_TRUE(invoke);
  const auto& call = std::get<InvokeMessage>(*invoke);
  EXPECT_EQ(call.page, "p1");
  EXPECT_EQ(call.call, 12u);
  EXPECT_EQ(call.command, "brain_stop_step1_run");
  EXPECT_EQ(call.args, nlohmann::json({{"runId", "r1"}}));
  EXPECT_FALSE(call.unreadable_argument);

  auto no_args =
      parse_bridge_message(R"({"kind":"invoke","page":"p1","call":1,"cmd":"x","key":"k1"})", "k1");
  ASSERT_TRUE(no_args);
  // Left-out arguments become an empty object, not null, so a handler can look up keys either way.
  EXPECT_EQ(std::get<InvokeMessage>(*no_args).args, nlohmann::json::object());

  auto open = parse_bridge_message(R"({"kind":"open","url":"https://a.b/c","key":"k1"})", "k1");
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<OpenUrlMessage>(*open).url, "https://a.b/c");
}

TEST(BridgeMessageTest, AnArgumentHoldingALoneSurrogateIsMarkedByName) {
  // JSON.stringify writes a lone surrogate as an escape; it can't become UTF-8 text.
  struct Case {
    const char* args;
    const char* key;
  };
  // The raw strings hold two backslashes before ud800. The outer parse leaves one, so the lone
  // surrogate first appears as an escape in the inner argument text. The reported key is the
  // top-level argument: in the second case the bad text sits in form.tags, and the name given is
  // "form".
  for (const Case& c : {Case{R"({\"username\":\"u\",\"password\":\"a\\ud800\"})", "password"},
                        Case{R"({\"form\":{\"tags\":[\"\\udc00x\"]},\"n\":1})", "form"}}) {
    auto message = parse_bridge_message(
        std::string(R"({"key":"k1","kind":"invoke","page":"p","call":1,"cmd":"brain_login",)") +
            R"("args":")" + c.args + "\"}",
        "k1");
    ASSERT_TRUE(message) << c.args << ": " << message.error().message();
    // The message still parses as an invocation; the bad argument is marked on it instead of the
    // whole message being refused.
    const auto& call = std::get<InvokeMessage>(*message);
    ASSERT_TRUE(call.unreadable_argument) << c.args;
    EXPECT_EQ(call.unreadable_argument->key, c.key);
    EXPECT_EQ(call.unreadable_argument->reason,
              "the text holds a lone surrogate and is not valid Unicode");
  }
  // A well-formed pair is ordinary text.
  auto pair = parse_bridge_message(
      R"({"key":"k1","kind":"invoke","page":"p","call":1,"cmd":"x","args":"{\"a\":\"\\ud83d\\ude00\"}"})",
      "k1");
  ASSERT_TRUE(pair);
  // The pair d83d de00 combines to U+1F600, which is the four UTF-8 bytes f0 9f 98 80.
  EXPECT_EQ(std::get<InvokeMessage>(*pair).args["a"], "\xf0\x9f\x98\x80");
}

TEST(BridgeMessageTest, RefusesMessagesThatAreNotOurs) {
  // The first two rows are complete invocations except for the key, which is another one or
  // absent, so the key alone decides there. Likewise the fourth differs from a good message only
  // by its negative call number, and the fifth only by a page that is not a string.
  for (const char* text : {
           R"({"kind":"invoke","page":"p","call":1,"cmd":"x","key":"other"})",
           R"({"kind":"invoke","page":"p","call":1,"cmd":"x"})",
           R"({"kind":"invoke","cmd":"x","key":"k1"})",
           R"({"kind":"invoke","page":"p","call":-1,"cmd":"x","key":"k1"})",
           R"({"kind":"invoke","page":1,"call":1,"cmd":"x","key":"k1"})",
           R"({"kind":"invoke","cmd":"x","key":1})",
           R"({"kind":"invoke","key":"k1"})",
           R"({"kind":"invoke","cmd":7,"key":"k1"})",
           R"({"kind":"open","key":"k1"})",
           R"({"kind":"invoke","cmd":"x","args":{"a":1},"key":"k1"})",
           R"({"kind":"invoke","cmd":"x","args":"[1,","key":"k1"})",
           R"({"kind":"eval","key":"k1"})",
           R"(["invoke"])",
           "not json",
       }) {
    EXPECT_FALSE(parse_bridge_message(text, "k1")) << text;
  }
}

TEST(BridgeReplyTest, ResultsKeepTheirKeyOrderAndErrorsTheirTextAndKind) {
  // ordered_json keeps insertion order, so "b" stays before "a"; a plain nlohmann::json object
  // would sort them.
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["b"] = 1;
  result["a"] = "中文";
  EXPECT_EQ(format_reply(result), R"({"ok":{"b":1,"a":"中文"}})");
  EXPECT_EQ(format_reply(nlohmann::ordered_json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(format_reply(tl::unexpected(std::string("账号或密码错误 \"x\""))),
            R"({"err":{"kind":"other","message":"账号或密码错误 \"x\""}})");
  // The kind of the error the rejection was made from, whatever context wrapped it.
  const auto cause = common::Error(common::ErrorKind::kTransport, "connection refused")
                         .context("failed to call GET /data-sets");
  // Only the outermost context becomes the message: "connection refused" does not reach the page,
  // while the transport kind does.
  EXPECT_EQ(format_reply(tl::unexpected(Rejection(cause))),
            R"({"err":{"kind":"transport","message":"failed to call GET /data-sets"}})");
  // An error object reaches the page as an object, its keys sorted at every level, the kind
  // among them.
  const auto object = nlohmann::json::parse(R"({"b":1,"a":{"d":null,"c":[{"f":1,"e":2}]},"z":0})");
  // When an object is given, the text passed beside it does not appear in the reply. The added
  // kind takes its sorted place between "b" and "z".
  EXPECT_EQ(format_reply(tl::unexpected(Rejection("text", object, common::ErrorKind::kTimeout))),
            R"({"err":{"a":{"c":[{"e":2,"f":1}],"d":null},"b":1,"kind":"timeout","z":0}})");
  // Invalid UTF-8 from a handler does not break the reply.
  EXPECT_EQ(format_reply(tl::unexpected(std::string("bad \xff byte"))),
            "{\"err\":{\"kind\":\"other\",\"message\":\"bad \xef\xbf\xbd byte\"}}");
}

// Whether `kind` is one of common::ErrorKind's values. The switch names each of them, so that
// a kind added there is a -Wswitch warning here (an error in the CI build) until it is added.
bool is_error_kind(common::ErrorKind kind) {
  // There must be no default label here, since it would silence that warning. A number that is no
  // named kind drops out of the switch and returns false.
  switch (kind) {
    case common::ErrorKind::kOther:
    case common::ErrorKind::kTransport:
    case common::ErrorKind::kTimeout:
    case common::ErrorKind::kRateLimited:
    case common::ErrorKind::kServerError:
    case common::ErrorKind::kRejected:
    case common::ErrorKind::kFaceCheck:
    case common::ErrorKind::kOtherUser:
    case common::ErrorKind::kInvalidInput:
    case common::ErrorKind::kNotFound:
    case common::ErrorKind::kAborted:
    case common::ErrorKind::kBusy:
      return true;
  }
  return false;
}

// Every kind has a word of its own: a kind added to common::ErrorKind without a row in
// kPageErrorKinds would reach the page as "other".
TEST(BridgeReplyTest, EveryErrorKindHasItsOwnPageWord) {
  std::set<std::string_view> words;
  // The enum cannot be listed at run time, so the numbers 0 to 63 are tried and those without a
  // name are skipped. A kind numbered 64 or higher would not be visited.
  for (int value = 0; value < 64; ++value) {
    const auto kind = static_cast<common::ErrorKind>(value);
    if (!is_error_kind(kind)) continue;
    const auto word = page_error_kind(kind);
    // Zero is the one value allowed to have the word "other"; for any other kind that word means
    // the table lookup found no row.
    EXPECT_TRUE(value == 0 ? word == "other" : word != "other")
        << "kind " << value << " has no word of its own";
    EXPECT_TRUE(words.insert(word).second) << "two kinds share the word " << word;
  }
  // With the words distinct, the set holds one entry for each kind visited. A table row without
  // such a kind makes the table longer than the set and fails here.
  EXPECT_EQ(words.size(), std::size(kPageErrorKinds));
}

TEST(NavigationTest, OnlyOurOriginStaysAndWebLinksGoOutside) {
  // The scheme is compared without regard to case, as HTTP shows. A web link needs the "//" after
  // its scheme, so "https:example.com" is refused, and "mailto:" is refused because nothing
  // follows the colon. The origin has to end where the host ends, which rules out
  // "localhost.evil".
  const std::vector<std::pair<std::string, NavigationVerdict>> cases = {
      {"signalyard://localhost/index.html", NavigationVerdict::Allow},
      {"signalyard://localhost/index.html#/alphas", NavigationVerdict::Allow},
      {"signalyard://localhost", NavigationVerdict::Allow},
      {"signalyard://localhost.evil/", NavigationVerdict::Refuse},
      {"https://example.com/", NavigationVerdict::External},
      {"HTTP://example.com/", NavigationVerdict::External},
      {"mailto:someone@example.com", NavigationVerdict::External},
      {"tel:+861234", NavigationVerdict::External},
      {"https:example.com", NavigationVerdict::Refuse},
      {"file:///etc/passwd", NavigationVerdict::Refuse},
      {"about:blank", NavigationVerdict::Refuse},
      {"javascript:alert(1)", NavigationVerdict::Refuse},
      {"data:text/html,x", NavigationVerdict::Refuse},
      {"mailto:", NavigationVerdict::Refuse},
  };
  for (const auto& [uri, verdict] : cases) {
    EXPECT_EQ(judge_navigation(uri), verdict) << uri;
  }
}

TEST(BridgeScriptTest, CarriesTheKeyAndVersionAsStringLiterals) {
  // The quote inside the key has to come out escaped, or it would end the string literal early and
  // break the script.
  const auto script = bridge_script("abc\"def", "1.0.9");
  EXPECT_NE(script.find(R"(const KEY = "abc\"def";)"), std::string::npos);
  EXPECT_NE(script.find(R"(const VERSION = "1.0.9";)"), std::string::npos);
  // No "@" may remain anywhere in the finished script, so its own text, comments included, cannot
  // use that character either.
  EXPECT_EQ(script.find("@"), std::string::npos);
  EXPECT_EQ(make_bridge_key().size(), 32u);
  // Two calls must differ, so the key is made afresh each time rather than being fixed.
  EXPECT_NE(make_bridge_key(), make_bridge_key());
}

TEST(DeliveryScriptTest, EventsAndChannelMessagesAreJsonLiterals) {
  // The && guard makes the script do nothing on a page where the delivery object is not defined
  // yet, instead of throwing.
  EXPECT_EQ(event_delivery_script("step1:runs-updated", nullptr),
            "window.__SIGNALYARD_DELIVER__&&window.__SIGNALYARD_DELIVER__.event("
            "\"step1:runs-updated\",null);");
  EXPECT_EQ(channel_delivery_script(4, {{"event", "</script>"}}),
            "window.__SIGNALYARD_DELIVER__&&window.__SIGNALYARD_DELIVER__.channel(4,"
            "{\"event\":\"</script>\"});");
  // The page id is quoted and escaped as a string, but the formatted reply goes in as it is. The
  // page therefore receives an object with "err" or "ok", not a text it would have to parse.
  EXPECT_EQ(reply_delivery_script("1-2\"", 9, format_reply(tl::unexpected(std::string("x")))),
            "window.__SIGNALYARD_DELIVER__&&window.__SIGNALYARD_DELIVER__.reply(\"1-2\\\"\",9,"
            "{\"err\":{\"kind\":\"other\",\"message\":\"x\"}});");
}

TEST(AppConfigTest, DeclaresTheTwoWindows) {
  const auto config = lib::make_shell_config({});
  ASSERT_EQ(config.windows.size(), 2u);
  // The windows are read by position, so their order matters: the main window first, the splash
  // second.
  const auto& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.path, "/index.html");
  EXPECT_EQ(std::tie(main.width, main.height), std::make_tuple(1600, 1040));
  EXPECT_EQ(main.min_width, 1280);
  EXPECT_EQ(main.min_height, 820);
  // The main window starts hidden while the splash starts visible, so only the splash shows at
  // launch until something reveals the main one.
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.resizable && main.decorated && main.bridge && main.centered);
  const auto& splash = config.windows[1];
  EXPECT_EQ(splash.label, "splashscreen");
  EXPECT_EQ(splash.path, "/splashscreen.html");
  EXPECT_EQ(std::tie(splash.width, splash.height), std::make_tuple(460, 272));
  EXPECT_TRUE(splash.visible && splash.always_on_top && splash.centered);
  // The negated "or" requires all three flags to be false; the splash has no bridge, which fits a
  // page without scripts.
  EXPECT_FALSE(splash.resizable || splash.decorated || splash.bridge);
  for (const auto& w : config.windows) {
    EXPECT_EQ(w.title, "VelmoraAlpha辅助工具");
    EXPECT_EQ(w.background_rgb, 0x111111u);
  }
  EXPECT_FALSE(config.automation);
}

}  // namespace
}  // namespace signalyard::shell
