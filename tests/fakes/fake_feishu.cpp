/*
 * Puts a signature check in front of a scripted HTTP server. The handler answers badly signed
 * messages itself and passes the others on to the queued or standing answer. Nothing is stored per
 * message: messages() parses and checks the recorded requests afresh at each call, with the same
 * helpers as the handler.
 */
#include "fakes/fake_feishu.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <utility>

#include "common/base64.h"

namespace signalyard::fakes {
namespace {

// The Feishu reply to a message whose signature does not check out.
constexpr const char* kSignMismatch =
    R"({"code":19021,"data":{},"msg":"sign match fail or timestamp is not within one hour from current time"})";

std::optional<nlohmann::json> parse(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool sign_matches(const std::string& body, const std::string& secret) {
  const auto message = parse(body);
  if (!message || !message->is_object()) return false;
  const auto timestamp = message->find("timestamp");
  const auto sign = message->find("sign");
  // Both fields must be JSON strings: a numeric timestamp counts as a mismatch, and
  // get<std::string>() on it would throw.
  if (timestamp == message->end() || sign == message->end() || !timestamp->is_string() ||
      !sign->is_string()) {
    return false;
  }
  return sign->get<std::string>() ==
         FakeFeishuWebhook::expected_sign(timestamp->get<std::string>(), secret);
}

}  // namespace

FakeFeishuWebhook::FakeFeishuWebhook(std::string secret) : secret_(std::move(secret)) {
  server_.route("POST", kHookPath, FakeAnswer::json(R"({"code":0,"data":{},"msg":"success"})"));
  // Returning no answer hands the message on to the script. A mismatch is answered before the
  // queue is looked at, so it leaves the queued answers in place.
  server_.set_handler([secret = secret_](const FakeRequest& request) -> std::optional<FakeAnswer> {
    if (request.method == "POST" && request.path == kHookPath &&
        !sign_matches(request.body, secret)) {
      return FakeAnswer::json(kSignMismatch);
    }
    return std::nullopt;
  });
}

void FakeFeishuWebhook::enqueue(FakeAnswer answer) {
  server_.enqueue("POST", kHookPath, std::move(answer));
}

void FakeFeishuWebhook::set_standing(FakeAnswer answer) {
  server_.route("POST", kHookPath, std::move(answer));
}

FakeAnswer FakeFeishuWebhook::code(long long code, std::optional<std::string> msg) {
  nlohmann::json body = {{"code", code}};
  if (msg) body["msg"] = *msg;
  return FakeAnswer::json(body.dump());
}

std::vector<FeishuMessage> FakeFeishuWebhook::messages() const {
  std::vector<FeishuMessage> out;
  for (auto& request : server_.requests()) {
    FeishuMessage message;
    message.body = parse(request.body).value_or(nullptr);
    // Must come before the move below, which takes the body out of the request.
    message.sign_valid = sign_matches(request.body, secret_);
    message.request = std::move(request);
    out.push_back(std::move(message));
  }
  return out;
}

std::string FakeFeishuWebhook::expected_sign(const std::string& timestamp,
                                             const std::string& secret) {
  // The timestamp and secret form the HMAC key, and the message is empty. Timestamp "1700000000"
  // with secret "demo" gives a key of 10 + 1 + 4 = 15 bytes.
  const std::string key = timestamp + "\n" + secret;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Gives HMAC a valid pointer; with length 0 the byte itself is not hashed.
  static const unsigned char kEmptyMessage[1] = {0};
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), kEmptyMessage, 0, mac, &length);
  return common::base64_encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

}  // namespace signalyard::fakes
