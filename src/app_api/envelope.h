// Calls to the update service: the request travels as a JSON envelope encrypted under a fresh
// AES-256 key and IV, the key sealed with the service's RSA key; the answer comes back plain
// or encrypted under the request's own key and IV, and reads as BaseResponse<T>.
//
//   AppApiEnvelope envelope{.token = token, .system_id = "60", .request = {.data = ""}};
//   auto answer = call_app_api<LatestVersionConfig>(
//       {.base_url = base, .rsa_public_key = key}, "/versionConfig/queryLatestVersion", envelope);
//   if (!answer) ...;                // answer.error().message(): the step that failed
//   if (answer->code != 200) ...;    // the code is the caller's to judge
//
// Nothing outlives a call: each one has its own HTTP client, key and IV. Neither the envelope
// nor the bodies are ever logged (the envelope carries the caller's token).
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json/reader.h"
#include "common/json/record.h"

namespace signalyard::app_api {

namespace json = common::json;

// The request's own parameters, as text.
struct AppApiRequestData {
  std::string data;
};
inline auto json_record(json::Tag<AppApiRequestData>) {
  using R = AppApiRequestData;
  return json::record<R>("AppApiRequestData", json::field("data", &R::data));
}

// The plaintext request; written compact, in this order, absent optionals left out.
struct AppApiEnvelope {
  std::optional<std::string> token;
  // A signed 64-bit integer in decimal digits.
  std::optional<std::string> operator_id;
  std::string system_id;
  std::optional<std::string> client_time;
  std::optional<std::string> client_version;
  std::optional<std::string> scene;
  AppApiRequestData request;
};
inline auto json_record(json::Tag<AppApiEnvelope>) {
  using R = AppApiEnvelope;
  return json::record<R>("AppApiEnvelope", json::field("token", &R::token).omit_if_none(),
                         json::field("operator_id", &R::operator_id).omit_if_none(),
                         json::field("system_id", &R::system_id),
                         json::field("client_time", &R::client_time).omit_if_none(),
                         json::field("client_version", &R::client_version).omit_if_none(),
                         json::field("scene", &R::scene).omit_if_none(),
                         json::field("request", &R::request));
}

// What is posted: Base64 of the RSA-sealed key text, of the IV and of the AES ciphertext.
struct EncryptedRequestBody {
  std::string key;
  std::string iv;
  std::string data;
};
inline auto json_record(json::Tag<EncryptedRequestBody>) {
  using R = EncryptedRequestBody;
  return json::record<R>("EncryptedRequestBody", json::field("key", &R::key),
                         json::field("iv", &R::iv), json::field("data", &R::data));
}

// The raw key and IV of one request, kept until its answer has been read.
struct AppApiCipherState {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> iv{};
};

// An encrypted answer. The service encrypts with the request's key and IV, so `key` and `iv`
// are read (strings or null) but never used.
struct EncryptedResponseBody {
  std::optional<std::string> key;
  std::optional<std::string> iv;
  std::string data;
};
inline auto json_record(json::Tag<EncryptedResponseBody>) {
  using R = EncryptedResponseBody;
  return json::record<R>("EncryptedResponseBody", json::field("key", &R::key),
                         json::field("iv", &R::iv), json::field("data", &R::data));
}

// The service's answer; `code` 200 means success. Absent and null `data` both mean none.
template <class T>
struct BaseResponse {
  std::int32_t code = 0;
  std::optional<std::string> msg;
  std::optional<std::string> info;
  std::optional<T> data;
};
template <class T>
auto json_record(json::Tag<BaseResponse<T>>) {
  using R = BaseResponse<T>;
  return json::record<R>("BaseResponse", json::field("code", &R::code), json::field("msg", &R::msg),
                         json::field("info", &R::info), json::field("data", &R::data));
}

// Writes the envelope, encrypts it under a fresh key and IV from the operating system's
// generator, and seals the key's 44-character Base64 text with the RSA key
// (`rsa_public_key`: Base64 of a DER SubjectPublicKeyInfo).
common::Result<std::pair<EncryptedRequestBody, AppApiCipherState>> build_app_api_request(
    const AppApiEnvelope& envelope, std::string_view rsa_public_key);

// The answer text of an encrypted answer, decrypted with the request's key and IV; it must be
// UTF-8. `label` names the call in the messages.
common::Result<std::string> decrypt_app_api_response(const EncryptedResponseBody& answer,
                                                     const AppApiCipherState& cipher,
                                                     std::string_view label);

struct AppApiTarget {
  // The service's base URL; the path is appended as it is.
  std::string base_url;
  // Base64 of the service's DER SubjectPublicKeyInfo.
  std::string rsa_public_key;
  // Ends a call in flight ("request aborted").
  std::stop_token stop;
};

// The HTTP client of one call: the client's defaults, no default headers. Error: "failed to
// build app api client" (callers that show it tell it apart from the call's own failures).
common::Result<common::HttpClient> build_app_api_client();

// One exchange over `client`: the answer's text, decrypted when the answer is encrypted (an
// object with all of `key`, `iv` and `data`), else as received. Messages name the call by
// `path`.
common::Result<std::string> call_app_api_text(const common::HttpClient& client,
                                              const AppApiTarget& target, std::string_view path,
                                              const AppApiEnvelope& envelope);

// call_app_api_text, then the text read strictly as BaseResponse<T>.
template <class T>
common::Result<BaseResponse<T>> call_app_api(const common::HttpClient& client,
                                             const AppApiTarget& target, std::string_view path,
                                             const AppApiEnvelope& envelope) {
  auto text = call_app_api_text(client, target, path, envelope);
  if (!text) return tl::unexpected(std::move(text.error()));
  return json::read_text<BaseResponse<T>>(*text).map_error(
      common::ctx(fmt::format("failed to parse normalized {} response", path)));
}

// The same with a client of its own.
template <class T>
common::Result<BaseResponse<T>> call_app_api(const AppApiTarget& target, std::string_view path,
                                             const AppApiEnvelope& envelope) {
  auto client = build_app_api_client();
  if (!client) return tl::unexpected(std::move(client.error()));
  return call_app_api<T>(*client, target, path, envelope);
}

}  // namespace signalyard::app_api
