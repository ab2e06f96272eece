/*
 * Signs a card, posts it once as JSON and turns the outcome into a Status. send_feishu_card()
 * takes one timestamp from the options' clock and uses it for both the signature and the body,
 * which must agree for the signature to match. It then checks the call itself, the HTTP status and
 * the reply's code in that order, returning at the first failure.
 */
#include "notifications/feishu_webhook.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <utility>

#include "common/base64.h"
#include "common/http_client.h"
#include "common/json/reader.h"
#include "common/json/writer.h"

namespace signalyard::notifications {
namespace {

common::Result<std::int64_t> unix_seconds(const common::Clock& clock) {
  const auto since_epoch = clock.now_utc().time_since_epoch();
  // Tested before the cast, which truncates toward zero: half a second before 1970 would otherwise
  // become 0 and pass.
  if (since_epoch.count() < 0) {
    return common::fail("failed to get unix timestamp: the system time is before 1970");
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// {"timestamp":"…","sign":"…","msg_type":"interactive","card":{…}}: the outer keys in this
// order, the card's objects with sorted keys.
std::string request_body(std::int64_t timestamp, const std::string& sign,
                         const nlohmann::json& card) {
  // The timestamp is sent as a JSON string; its digits need no escaping, so the quotes are written
  // directly. For 5 the body starts with {"timestamp":"5","sign": and append_quoted() adds the
  // quoted signature.
  std::string body = R"({"timestamp":")" + std::to_string(timestamp) + R"(","sign":)";
  common::json::append_quoted(body, sign);
  body += R"(,"msg_type":"interactive","card":)";
  common::json::dump_to(body, card);
  body += '}';
  return body;
}

}  // namespace

std::string feishu_sign(std::int64_t timestamp, std::string_view secret) {
  std::string key = std::to_string(timestamp);
  key += '\n';
  key += secret;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC gets a valid pointer with length 0, so this byte is never hashed. Timestamp 1700000000
  // and secret abc give the key 1700000000, a newline, then abc.
  static const unsigned char kEmpty[1] = {0};
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), kEmpty, 0, mac, &length);
  // A plain memset on a buffer about to be destroyed may be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(key.data(), key.size());
  // The length is passed explicitly because the 32 digest bytes may include zeros.
  return common::base64_encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

common::Status send_feishu_card(std::string_view webhook_url, std::string_view secret,
                                const nlohmann::json& card, const FeishuSendOptions& options) {
  common::HttpClientOptions client_options;
  client_options.timeout = options.timeout;
  auto client = common::HttpClient::create(client_options);
  if (!client) return common::fail(client.error().context("failed to build feishu webhook client"));

  auto timestamp = unix_seconds(*options.clock);
  if (!timestamp) return tl::unexpected(std::move(timestamp).error());
  const std::string sign = feishu_sign(*timestamp, secret);

  common::HttpRequest request(common::HttpMethod::kPost, std::string(webhook_url));
  request.set_json_body(request_body(*timestamp, sign, card));
  request.set_stop_token(options.stop);
  // The address's path holds the bot's access token.
  request.log_host_only = true;
  auto response = client->send(std::move(request));
  if (!response) return common::fail(response.error().context("failed to call feishu webhook"));

  // A redirect status that reaches this point counts as a failure too. If the body can't be read
  // as text, the message ends after the status.
  if (response->status() < 200 || response->status() > 299) {
    auto text = response->text();
    return common::failf("feishu webhook returned http {}: {}", response->status(),
                         text ? *text : std::string());
  }
  auto bytes = response->bytes();
  if (!bytes) return common::fail(bytes.error().context("failed to parse feishu webhook response"));
  auto reply = common::json::read_text<FeishuWebhookResponse>(*bytes);
  if (!reply) return common::fail(reply.error().context("failed to parse feishu webhook response"));
  // A 2xx only shows that the webhook answered; a refused card is recognised by a non-zero code in
  // the reply.
  if (reply->code != 0) {
    return common::failf("feishu webhook rejected message: {}",
                         reply->msg.value_or("unknown error"));
  }
  return {};
}

}  // namespace signalyard::notifications
