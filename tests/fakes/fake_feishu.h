// A fake Feishu custom-bot webhook on 127.0.0.1: records every POST to its hook path, checks
// each message's signature against the bot's secret, and answers as scripted.
//
//   FakeFeishuWebhook feishu("demo");
//   save settings with feishu.url() ...
//   feishu.enqueue(FakeFeishuWebhook::code(19021, "sign match fail"));
//   ... send ...
//   EXPECT_TRUE(feishu.messages().at(0).sign_valid);
//
// What a POST to the hook gets: a message whose `sign` does not match the secret gets
// Feishu's {"code":19021,...}; else the next queued answer; else {"code":0,"msg":"success"}.
// Queued answers may carry any status, a non-JSON body, or hang until the fake stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_http_server.h"

namespace signalyard::fakes {

// One message as the webhook received it.
struct FeishuMessage {
  FakeRequest request;
  // The body parsed (null when it was not JSON).
  nlohmann::json body;
  // `sign` matched HMAC-SHA256("{timestamp}\n{secret}", "") for the body's `timestamp`.
  bool sign_valid = false;
};

class FakeFeishuWebhook {
 public:
  static constexpr const char* kHookPath = "/open-apis/bot/v2/hook/0f7e1c2a-hook-token";

  explicit FakeFeishuWebhook(std::string secret);

  // The hook's address (holds the access token, as a real one does).
  std::string url() const { return server_.url(kHookPath); }
  FakeHttpServer& server() { return server_; }

  // The answer for the next validly signed message (first in, first out).
  void enqueue(FakeAnswer answer);
  // Every later answer, once the queue is empty.
  void set_standing(FakeAnswer answer);

  // A 200 reply {"code":code,"msg":msg} ({"code":code} without a message).
  static FakeAnswer code(long long code, std::optional<std::string> msg = std::nullopt);

  std::vector<FeishuMessage> messages() const;
  std::size_t message_count() const { return server_.request_count(); }
  bool wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const {
    return server_.wait_for_requests(count, timeout);
  }

  // The signature a message with this timestamp must carry.
  static std::string expected_sign(const std::string& timestamp, const std::string& secret);

  // Stops listening and releases hanging requests.
  void stop() { server_.stop(); }

 private:
  std::string secret_;
  FakeHttpServer server_;
};

}  // namespace signalyard::fakes
