/*
 * Tests the app API's request envelope, its encryption and the reading of answers against a fake
 * update service that runs over HTTP. The fake decrypts and records each request, so the tests can
 * compare what arrived with what was sent, and it can encrypt an answer for the request it
 * received. The failure tests compare the outermost error message, which names the step that
 * failed.
 */
#include "app_api/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "app_api/crypto.h"
#include "common/base64.h"
#include "common/json/writer.h"
#include "fakes/fake_update_service.h"

namespace signalyard::app_api {
namespace {

using fakes::FakeAnswer;
using fakes::FakeUpdateService;
using fakes::UpdateServiceRequest;

common::HttpClient client() { return build_app_api_client().value(); }

// The smallest payload type that call_app_api can read; its json_record overload describes the
// single member.
struct Probe {
  std::int32_t value = 0;
};
inline auto json_record(json::Tag<Probe>) {
  return json::record<Probe>("Probe", json::field("value", &Probe::value));
}

TEST(AppApiEnvelope, WritesPresentMembersInOrderAndLeavesOutTheAbsentOnes) {
  AppApiEnvelope bare;
  bare.system_id = "60";
  // The request object is written even when its data is empty; only the unset optional members
  // disappear.
  EXPECT_EQ(json::write(bare), R"({"system_id":"60","request":{"data":""}})");

  // Filled by position, so this line depends on the declaration order of the envelope's members.
  // The token holds a non-ASCII letter, written unchanged, and a quote, which must be escaped.
  AppApiEnvelope full{"tök\"en", "-42", "60", "2025-05-08T10:00:00Z", "1.0.9", "s", {"x"}};
  EXPECT_EQ(json::write(full),
            R"({"token":"tök\"en","operator_id":"-42","system_id":"60",)"
            R"("client_time":"2025-05-08T10:00:00Z","client_version":"1.0.9","scene":"s",)"
            R"("request":{"data":"x"}})");
}

TEST(AppApiEnvelope, ServiceDecryptsTheRequestAndFindsTheEnvelope) {
  FakeUpdateService service;
  AppApiEnvelope envelope;
  envelope.system_id = "60";
  envelope.request.data = "12345678";  // 48 bytes of JSON: a whole block of padding
  // Guards the sizes checked below, which hold only for this length.
  ASSERT_EQ(json::write(envelope).size(), 48u);

  auto text = call_app_api_text(client(), {service.base_url(), service.public_key_base64(), {}},
                                "/versionConfig/queryLatestVersion", envelope);
  ASSERT_TRUE(text) << text.error().full_text();
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.path, "/api/app/versionConfig/queryLatestVersion");
  EXPECT_EQ(r.content_type, "application/json");
  // The sizes follow from Base64, which writes 4 characters per 3 bytes begun: a 128-byte RSA
  // block gives 172 and a 16-byte IV gives 24. The 48-byte text gains a full 16 bytes of padding,
  // so the ciphertext is 64 bytes and its Base64 form 88 characters.
  EXPECT_EQ(r.key_field.size(), 172u);
  EXPECT_EQ(r.iv_field.size(), 24u);
  EXPECT_EQ(r.data_field.size(), 88u);
  EXPECT_EQ(r.ciphertext_length, 64u);
  EXPECT_EQ(r.aes_key.size(), 32u);
  EXPECT_EQ(r.envelope, json::write(envelope));
}

TEST(AppApiEnvelope, EveryRequestHasItsOwnKeyAndIv) {
  FakeUpdateService service;
  AppApiEnvelope envelope;
  envelope.system_id = "60";
  // The same envelope is sent twice, so a difference between the recorded keys and IVs can come
  // only from the sender.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(call_app_api_text(client(), {service.base_url(), service.public_key_base64(), {}},
                                  "/q", envelope));
  }
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].aes_key, requests[1].aes_key);
  EXPECT_NE(requests[0].aes_iv, requests[1].aes_iv);
}

TEST(AppApiEnvelope, UnreadableRsaKeysFailBeforeAnyRequest) {
  AppApiEnvelope envelope;
  envelope.system_id = "60";
  // The first text fails at Base64, the second decodes well but holds no key, so each reaches a
  // different error. The request builder is called directly, with no service involved.
  EXPECT_EQ(build_app_api_request(envelope, "not base64!").error().message(),
            "failed to decode app api RSA public key");
  EXPECT_EQ(build_app_api_request(envelope, common::base64_encode("no DER")).error().message(),
            "failed to parse app api RSA public key");
}

// Answers of the service and what call_app_api makes of them.
TEST(AppApiCall, ReadsPlainAndEncryptedAnswersAndNamesEachFailure) {
  struct Case {
    const char* name;
    // A function of the request, because an encrypted answer has to be made for the request that
    // the service received.
    std::function<FakeAnswer(const UpdateServiceRequest&)> answer;
    const char* result;  // the read value, or the outermost error message
  };
  const std::string label = "/versionConfig/queryLatestVersion";
  // With `pad` false the text is encrypted as it stands, so it must already fill whole 16-byte
  // blocks; the bad-padding cases bring their own last bytes.
  const auto encrypted = [](std::string plain, bool pad = true) {
    return [plain, pad](const UpdateServiceRequest& r) {
      return FakeAnswer::json(FakeUpdateService::encrypted_answer(r, plain, pad));
    };
  };
  const auto plain = [](std::string body, int status = 200) {
    return [body, status](const UpdateServiceRequest&) { return FakeAnswer::json(body, status); };
  };
  // 31 characters of JSON and one zero byte make 32, two whole blocks, so the failure comes from
  // the padding value and not from the length.
  const std::string padded_zero = std::string(R"({"code":200,"data":{"value":1}})") + '\0';
  // An answer counts as encrypted when key and iv are present, even as null; with iv absent it is
  // read as plain. The padding cases are all 32 bytes long: 18 + 14 bytes of value 17, which
  // exceeds the block size, and 19 + 12 ones + a final 2, which claims two padding bytes although
  // the one before it is 1. The 404 case carries a body that would read well, to show that the
  // status decides.
  const Case cases[] = {
      {"plain with a data member", plain(R"({"code":200,"msg":"ok","data":{"value":7}})"), "7"},
      {"encrypted, key and iv null", encrypted(R"({"code":200,"data":{"value":8}})"), "8"},
      {"no iv member: plain", plain(R"({"code":200,"key":"k","data":{"value":9}})"), "9"},
      {"data not a string", plain(R"({"key":null,"iv":null,"data":5})"),
       "failed to parse encrypted /versionConfig/queryLatestVersion response"},
      {"data not Base64", plain(R"({"key":null,"iv":null,"data":"%%"})"),
       "failed to decode encrypted /versionConfig/queryLatestVersion response body"},
      {"padding byte 0", encrypted(padded_zero, false),
       "failed to AES decrypt /versionConfig/queryLatestVersion response body"},
      {"padding byte 17",
       encrypted(std::string(R"({"code":200,"d":1})") + std::string(14, '\x11'), false),
       "failed to AES decrypt /versionConfig/queryLatestVersion response body"},
      {"padding bytes differ",
       encrypted(std::string(R"({"code":200,"dd":1})") + std::string(12, '\x01') + "\x02", false),
       "failed to AES decrypt /versionConfig/queryLatestVersion response body"},
      {"decrypted text not UTF-8", encrypted("\xff\xfe"),
       "failed to parse decrypted /versionConfig/queryLatestVersion response body as utf-8"},
      {"HTTP 404 with a readable body", plain(R"({"code":200,"data":{"value":1}})", 404),
       "/versionConfig/queryLatestVersion returned error status"},
      {"not JSON", plain("<html>"),
       "failed to parse /versionConfig/queryLatestVersion response json"},
      {"code missing", plain(R"({"data":{"value":1}})"),
       "failed to parse normalized /versionConfig/queryLatestVersion response"},
  };
  FakeUpdateService service;
  AppApiEnvelope envelope;
  envelope.system_id = "60";
  for (const auto& c : cases) {
    service.respond(c.answer);
    auto answer =
        call_app_api<Probe>({service.base_url(), service.public_key_base64(), {}}, label, envelope);
    // -1 stands for an answer that was read but has no data; no case expects it, so a lost payload
    // shows up as a mismatch.
    const std::string got =
        answer ? std::to_string(answer->data ? answer->data->value : -1) : answer.error().message();
    EXPECT_EQ(got, c.result) << c.name;
  }
}

TEST(AppApiCall, TransportFailureNamesThePath) {
  FakeUpdateService service;
  // The address is taken while the server still runs; the call is then made to a server that has
  // stopped.
  const std::string base = service.base_url();
  service.http().stop();
  AppApiEnvelope envelope;
  envelope.system_id = "60";
  auto text = call_app_api_text(client(), {base, service.public_key_base64(), {}}, "/q", envelope);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "failed to call /q");
}

TEST(AppApiCrypto, Base64IsReadStrictly) {
  EXPECT_EQ(decode_base64("aGk=").value(), "hi");
  EXPECT_EQ(decode_base64("").value(), "");
  // In order: padding missing, a trailing newline, a leading space, unused low bits that are not
  // zero ("l" is 37, where "k" is 36), a character of the URL alphabet, and one padding sign too
  // many.
  for (const char* bad : {"aGk", "aGk=\n", " aGk=", "aGl=", "a-k=", "aGk=="}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

}  // namespace
}  // namespace signalyard::app_api
