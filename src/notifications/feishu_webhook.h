// Posting one signed interactive card to a Feishu custom-bot webhook.
//
//   auto sent = send_feishu_card(config.webhook_url, config.secret, card,
//                                {.stop = stop_token});
//   if (!sent) log->warn("... {}", sent.error().full_text());   // never names the address
//
// One attempt per call, a new HTTP client per call, nothing remembered between calls. The
// secret is only key material for the signature; neither it nor the address (which holds the
// bot's access token) appears in an error text or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/record.h"
#include "common/time.h"

namespace signalyard::notifications {

// The webhook's reply to a 2xx.
struct FeishuWebhookResponse {
  std::int32_t code = 0;  // 0: accepted
  std::optional<std::string> msg;
};

inline auto json_record(common::json::Tag<FeishuWebhookResponse>) {
  namespace json = common::json;
  using R = FeishuWebhookResponse;
  return json::record<R>("FeishuWebhookResponse", json::field("code", &R::code),
                         json::field("msg", &R::msg));
}

struct FeishuSendOptions {
  const common::Clock* clock = &common::system_clock();
  // Bounds the whole exchange: connecting, sending, the status and the reply body.
  std::chrono::milliseconds timeout{10'000};
  // A stop request aborts the call ("failed to call feishu webhook").
  std::stop_token stop{};
};

// Base64 of HMAC-SHA256 keyed with "{timestamp}\n{secret}" over an empty message.
std::string feishu_sign(std::int64_t timestamp, std::string_view secret);

// Success when the webhook answered 2xx with code 0. Outermost messages: "failed to build
// feishu webhook client", "failed to get unix timestamp: {}", "failed to call feishu webhook",
// "feishu webhook returned http {status}: {body}", "failed to parse feishu webhook response",
// "feishu webhook rejected message: {msg or "unknown error"}".
common::Status send_feishu_card(std::string_view webhook_url, std::string_view secret,
                                const nlohmann::json& card, const FeishuSendOptions& options);

}  // namespace signalyard::notifications
