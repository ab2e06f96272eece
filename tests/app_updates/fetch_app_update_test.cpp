/*
 * Runs the fetch_app_update command against a fake update service and compares the complete reply
 * text, either metadata JSON, "null" or an error. The first test keeps one harness, swaps the
 * service's answer before each call and afterwards inspects the requests gathered over the whole
 * loop. The second damages one setting per fresh harness and expects failure without an HTTP
 * request.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "update_harness.h"

namespace signalyard::app_updates {
namespace {

using fakes::FakeAnswer;
using fakes::FakeUpdateService;
using fakes::UpdateServiceRequest;

// The blanks around "fixes", the fraction .500, the flag 2 and the two platform entries each come
// out changed or selected in kNewerMetadata.
const std::string kNewer =
    R"({"version":"1.0.10","versionId":3,"isForceUpdate":2,"description":" fixes ",)"
    R"("pubDate":"2025-05-08T10:00:00.500+08:00","platforms":{)"
    R"("windows-x86_64":{"url":"https://example.test/w.exe","signature":null},)"
    R"("linux-x86_64":{"url":"https://example.test/l.deb","signature":"c2ln"}}})";
// Compared as text, so member order counts. Notes are trimmed, .500 becomes .5, flag 2 becomes
// true, and the linux-x86_64 entry supplies address and signature.
const std::string kNewerMetadata =
    R"({"currentVersion":"1.0.9","version":"1.0.10","notes":"fixes",)"
    R"("pubDate":"2025-05-08T10:00:00.5+08:00","isForceUpdate":true,)"
    R"("downloadUrl":"https://example.test/l.deb","signature":"c2ln"})";

TEST(FetchAppUpdate, SendsTheEnvelopeOnceAndReadsEveryKindOfAnswer) {
  using Responder = std::function<FakeAnswer(const UpdateServiceRequest&)>;
  // The returned lambda owns copies of body and status, because the service calls it later, when
  // the arguments are gone.
  const auto plain = [](std::string body, int status = 200) -> Responder {
    return [body, status](const UpdateServiceRequest&) { return FakeAnswer::json(body, status); };
  };
  // This answer can only be built once the request is there, as encrypted_answer takes the request
  // itself. With pad false the text goes in as it stands, so a case can supply its own final
  // padding bytes.
  const auto encrypted = [](std::string text, bool pad = true) -> Responder {
    return [text, pad](const UpdateServiceRequest& r) {
      return FakeAnswer::json(FakeUpdateService::encrypted_answer(r, text, pad));
    };
  };
  const std::string ok = R"({"code":200,"msg":null,"data":)" + kNewer + "}";
  struct Case {
    const char* name;
    Responder answer;
    std::string result;
  };
  // The two padding cases fill whole 16-byte blocks by hand: 31 characters plus one zero byte, and
  // 24 characters plus eight bytes of 17, are both 32. That leaves the padding value as the reason
  // for failure, not the length.
  const Case cases[] = {
      {"plain", plain(ok), kNewerMetadata},
      {"encrypted, key and iv null", encrypted(ok), kNewerMetadata},
      {"iv member missing: read as plain",
       plain(R"({"code":200,"key":null,"data":)" + kNewer + "}"), kNewerMetadata},
      {"data not a string", plain(R"({"key":null,"iv":null,"data":7})"), "error: 查询最新版本失败"},
      {"padding byte 0", encrypted(std::string(R"({"code":200,"data":null,"x":""})") + '\0', false),
       "error: 查询最新版本失败"},
      {"padding byte 17",
       encrypted(std::string(R"({"code":200,"data":null})") + std::string(8, '\x11'), false),
       "error: 查询最新版本失败"},
      {"HTTP 404", plain(ok, 404), "error: 查询最新版本失败"},
      {"isForceUpdate as text",
       plain(R"({"code":200,"data":{"version":"1.0.10","isForceUpdate":"2"}})"),
       "error: 查询最新版本失败"},
      {"platform entry without url",
       plain(R"({"code":200,"data":{"version":"1.0.10","platforms":{"mac":{"signature":"x"}}}})"),
       "error: 查询最新版本失败"},
      {"code 500 with msg", plain(R"({"code":500,"msg":"维护中","data":null})"), "error: 维护中"},
      {"code 500 without msg", plain(R"({"code":500,"data":null})"), "error: 查询最新版本失败"},
      {"data null", plain(R"({"code":200,"msg":"ok","data":null})"), "null"},
      {"not newer", plain(R"({"code":200,"data":{"version":"1.0.9-beta"}})"), "null"},
  };
  testing::UpdateHarness h;
  for (const auto& c : cases) {
    h.service.respond(c.answer);
    EXPECT_EQ(h.invoke("fetch_app_update", nlohmann::json::object()), c.result) << c.name;
  }
  const auto requests = h.service.requests();
  // One request per case, failed ones included: an error answer is not retried.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& r : requests) {
    // The token, operator and system ids are the harness settings, and the text must match byte
    // for byte.
    EXPECT_EQ(r.envelope, R"({"token":"tok-123","operator_id":"-42","system_id":"60",)"
                          R"("client_version":"1.0.9","request":{"data":""}})");
    // 172 and 24 characters are the base64 lengths of 128 and 16 bytes.
    EXPECT_EQ(r.key_field.size(), 172u);
    EXPECT_EQ(r.iv_field.size(), 24u);
  }
}

TEST(FetchAppUpdate, MissingSettingsFailBeforeAnyTraffic) {
  struct Case {
    const char* name;
    std::function<void(app_state::AppState&)> change;
  };
  // Each change breaks a single setting of an otherwise working state. The operator id is not
  // emptied but made non-numeric, since "-42" is accepted and "12a" is not.
  const Case cases[] = {
      {"base URL", [](app_state::AppState& s) { s.app_api_base_url.clear(); }},
      {"RSA key", [](app_state::AppState& s) { s.update_service.rsa_public_key.clear(); }},
      {"token", [](app_state::AppState& s) { s.update_service.token.clear(); }},
      {"operator id", [](app_state::AppState& s) { s.update_service.operator_id = "12a"; }},
  };
  for (const auto& c : cases) {
    // A new harness per case keeps one case's broken setting out of the next.
    testing::UpdateHarness h;
    c.change(*h.state);
    EXPECT_EQ(h.invoke("fetch_app_update", nlohmann::json::object()), "error: 查询最新版本失败")
        << c.name;
    EXPECT_EQ(h.service.http().request_count(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace signalyard::app_updates
