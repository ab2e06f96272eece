/*
 * Tests the sending of one card over HTTP and the signature that goes with it, against a fake
 * webhook that records requests and plays back prepared answers. A send takes the time from a
 * clock, signs it with the secret, posts the body and turns the reply into success or an error
 * with a fixed message. Fixed clocks make the signature repeatable, and the recorded message count
 * shows whether a request was made at all. Each test has a webhook of its own, and queued answers
 * are used in the order they were added.
 */
#include "notifications/feishu_webhook.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/writer.h"
#include "fakes/fake_feishu.h"
#include "notifications/feishu_card.h"
#include "notifications/feishu_test_support.h"

namespace signalyard::notifications {
namespace {

using fakes::FakeAnswer;
using fakes::FakeFeishuWebhook;
using testing::FixedClock;
using testing::kFeishuSecret;
using testing::unix_time;

// Holds the time still, so the timestamp and the signature can be written out as literals.
const FixedClock kSigningClock(unix_time(1'700'000'000));

// Compares the raw body, not parsed JSON, so spacing and key order count as well.
TEST(FeishuWebhook, SignsAndWritesTheBodyByteForByte) {
  FakeFeishuWebhook feishu(kFeishuSecret);
  const auto card = build_feishu_card(TaskFailedNotification{"step1", "r1", "d1", "n1", "why"});
  ASSERT_TRUE(send_feishu_card(feishu.url(), kFeishuSecret, card, {.clock = &kSigningClock}));
  ASSERT_TRUE(send_feishu_card(feishu.url(), kFeishuSecret, card, {.clock = &kSigningClock}));

  const auto messages = feishu.messages();
  ASSERT_EQ(messages.size(), 2u);
  const auto& request = messages[0].request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, FakeFeishuWebhook::kHookPath);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The outer keys have a fixed order that is not alphabetical, while the card inside is exactly
  // the text the writer dumps. The timestamp is sent as a string, not as a number. The signature
  // is the one the last test expects for the same second and secret.
  EXPECT_EQ(request.body,
            R"({"timestamp":"1700000000","sign":"8oT2n3SMKFfEnDoiwer8BUM/SjKLwe9SqoEIHlhDTKo=",)"
            R"("msg_type":"interactive","card":)" +
                common::json::dump(card) + "}");
  // The card's objects keep their keys sorted at every level.
  EXPECT_NE(request.body.find(R"("card":{"config":{"wide_screen_mode":true},"elements":[{"fields":)"
                              R"([{"is_short":true,"text":{"content":)"),
            std::string::npos);
  EXPECT_TRUE(messages[0].sign_valid);
  // The same second and secret sign alike.
  EXPECT_EQ(messages[1].request.body, request.body);
}

// A send succeeds only with a good HTTP status and a JSON body whose code is the number 0. The
// remaining cases show which message each deviation gives.
TEST(FeishuWebhook, OutcomeOfEachReply) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    const char* error;  // none: success
  };
  // 4294967296 is 2 to the power of 32; cut down to 32 bits it would become 0 and pass for
  // success, so it has to be a parse failure. The text "0" is refused as well. For an HTTP error
  // the body is appended as it is, so an empty one leaves the message ending after the colon and
  // space.
  const Case cases[] = {
      {"accepted", FakeFeishuWebhook::code(0), nullptr},
      {"accepted with extra keys", FakeAnswer::json(R"({"code":0,"x":1})"), nullptr},
      {"rejected with msg", FakeFeishuWebhook::code(19021, "sign match fail"),
       "feishu webhook rejected message: sign match fail"},
      {"rejected without msg", FakeFeishuWebhook::code(7),
       "feishu webhook rejected message: unknown error"},
      {"not JSON", FakeAnswer::text("<html>ok</html>"), "failed to parse feishu webhook response"},
      {"code as text", FakeAnswer::json(R"({"code":"0"})"),
       "failed to parse feishu webhook response"},
      {"code beyond 32 bits", FakeAnswer::json(R"({"code":4294967296})"),
       "failed to parse feishu webhook response"},
      {"no code", FakeAnswer::json(R"({"msg":"ok"})"), "failed to parse feishu webhook response"},
      {"400, empty body", FakeAnswer::with_status(400), "feishu webhook returned http 400: "},
      {"500 with a body", FakeAnswer::text("busy", 500), "feishu webhook returned http 500: busy"},
  };
  FakeFeishuWebhook feishu(kFeishuSecret);
  for (const auto& c : cases) {
    feishu.enqueue(c.answer);
    auto sent =
        send_feishu_card(feishu.url(), kFeishuSecret, feishu_card("blue", "t", "s", {}), {});
    if (c.error == nullptr) {
      EXPECT_TRUE(sent) << c.name << ": " << sent.error().full_text();
    } else {
      ASSERT_FALSE(sent) << c.name;
      EXPECT_EQ(sent.error().message(), c.error) << c.name;
    }
  }
  // One request per case: a failed send is not repeated, and no answer is left over for the next
  // case.
  EXPECT_EQ(feishu.message_count(), std::size(cases));
}

// All three addresses must fail without a request and with the same message, whether the text is
// no address or the scheme is not usable.
TEST(FeishuWebhook, UnreachableOrUnusableAddressesFailToCall) {
  FakeFeishuWebhook feishu(kFeishuSecret);
  const auto card = feishu_card("blue", "t", "s", {});
  // /etc/hosts exists on common Unix systems, so a client that followed file addresses would read
  // it and not fail to call.
  for (const char* url : {"not a url", "ftp://127.0.0.1/hook", "file:///etc/hosts"}) {
    auto sent = send_feishu_card(url, kFeishuSecret, card, {});
    ASSERT_FALSE(sent) << url;
    EXPECT_EQ(sent.error().message(), "failed to call feishu webhook") << url;
  }
  EXPECT_EQ(feishu.message_count(), 0u);
}

// The short limit replaces the default for this call and keeps the test quick. A time-out gives
// the same message as an address that cannot be called.
TEST(FeishuWebhook, ATimeOutWhileWaitingForTheStatusFailsTheCall) {
  FakeFeishuWebhook feishu(kFeishuSecret);
  feishu.enqueue(FakeAnswer::hanging());
  auto sent = send_feishu_card(feishu.url(), kFeishuSecret, feishu_card("blue", "t", "s", {}),
                               {.timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "failed to call feishu webhook");
}

TEST(FeishuWebhook, ABodyCutShortCountsAsUnparsedOrEmpty) {
  FakeFeishuWebhook feishu(kFeishuSecret);
  // The status arrives whole, but the connection closes after four bytes of the body, leaving {"co
  // of the JSON text.
  auto cut = [](int status) {
    auto answer = FakeAnswer::json(R"({"code":0,"msg":"success"})", status);
    answer.close_after_bytes = 4;
    return answer;
  };
  feishu.enqueue(cut(200));
  // Queued second, so the first send gets status 200 and the next one 502.
  feishu.enqueue(cut(502));
  const auto card = feishu_card("blue", "t", "s", {});
  auto ok_status = send_feishu_card(feishu.url(), kFeishuSecret, card, {});
  ASSERT_FALSE(ok_status);
  EXPECT_EQ(ok_status.error().message(), "failed to parse feishu webhook response");
  auto bad_status = send_feishu_card(feishu.url(), kFeishuSecret, card, {});
  ASSERT_FALSE(bad_status);
  // The part of the body that did arrive is left out of the message, which ends as it does for an
  // empty body.
  EXPECT_EQ(bad_status.error().message(), "feishu webhook returned http 502: ");
}

// Five seconds before the epoch there is no valid timestamp to sign, so the send must give up
// before it connects.
TEST(FeishuWebhook, AClockBefore1970FailsBeforeAnyRequest) {
  FakeFeishuWebhook feishu(kFeishuSecret);
  const FixedClock early(unix_time(-5));
  auto sent = send_feishu_card(feishu.url(), kFeishuSecret, feishu_card("blue", "t", "s", {}),
                               {.clock = &early});
  ASSERT_FALSE(sent);
  // Only the start is compared, which leaves the wording of the cause after the colon open.
  EXPECT_TRUE(sent.error().message().starts_with("failed to get unix timestamp: "));
  EXPECT_EQ(feishu.message_count(), 0u);
}

TEST(FeishuWebhook, SignatureIsBase64OfHmacSha256) {
  // A SHA-256 hash has 32 bytes, which Base64 writes as 44 characters with one = at the end.
  EXPECT_EQ(feishu_sign(1'700'000'000, "demo"), "8oT2n3SMKFfEnDoiwer8BUM/SjKLwe9SqoEIHlhDTKo=");
  // A key longer than the hash's block is hashed first, as HMAC prescribes.
  const std::string long_secret(200, 'k');
  EXPECT_EQ(feishu_sign(1, long_secret), "iMiKRQbuQutjzCcfJ3Ss1j3CnpuvWQNNSDsmVYeE6D7=");
}

}  // namespace
}  // namespace signalyard::notifications
