/*
 * Carries one exchange with the update service: an envelope becomes an encrypted POST, and the
 * answer becomes text again. call_app_api_text drives it. build_app_api_request returns the body
 * to post together with the raw key and IV, and that pair is held until the answer is in, because
 * decrypt_app_api_response opens an encrypted answer with the same two values. The first step that
 * fails ends the exchange, and its error comes back with a context naming the step.
 */
#include "app_api/envelope.h"

#include <fmt/format.h>

#include <span>

#include "app_api/crypto.h"
#include "common/base64.h"
#include "common/http_client.h"
#include "common/json/writer.h"
#include "common/unicode.h"
#include "platform/random.h"

namespace signalyard::app_api {
namespace {

// A view over the same bytes, not a copy: the array behind it must outlive the result.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

common::Result<std::pair<EncryptedRequestBody, AppApiCipherState>> build_app_api_request(
    const AppApiEnvelope& envelope, std::string_view rsa_public_key) {
  // The writer cannot fail (invalid UTF-8 becomes U+FFFD).
  const std::string plaintext = json::write(envelope);

  AppApiCipherState cipher;
  if (auto st = platform::fill_random_bytes(cipher.key); !st) {
    return tl::unexpected(std::move(st.error()).context("failed to generate app api AES key"));
  }
  if (auto st = platform::fill_random_bytes(cipher.iv); !st) {
    return tl::unexpected(std::move(st.error()).context("failed to generate app api AES iv"));
  }
  // The IV is used once, with this key and this plaintext; a second request has to go through the
  // whole function again to get its own pair.
  auto encrypted = aes256_cbc_encrypt(cipher.key, cipher.iv, plaintext);
  if (!encrypted) {
    return tl::unexpected(
        std::move(encrypted.error()).context("failed to AES encrypt app api request body"));
  }

  auto der = decode_base64(rsa_public_key);
  if (!der) {
    return tl::unexpected(
        std::move(der.error()).context("failed to decode app api RSA public key"));
  }
  // The service decrypts the RSA block to the key's Base64 text, not to the raw key.
  const std::string key_text = common::base64_encode(as_text(cipher.key));
  // Checked apart from the sealing below, so that a malformed key is reported as a parse failure
  // and not as a failed encryption.
  if (auto st = check_rsa_public_key(*der); !st) {
    return tl::unexpected(std::move(st.error()).context("failed to parse app api RSA public key"));
  }
  // The 32 key bytes are 44 characters as Base64; with the 11 bytes that PKCS#1 v1.5 padding
  // needs, the RSA modulus must be at least 55 bytes long.
  auto sealed = rsa_pkcs1_encrypt(*der, key_text);
  if (!sealed) {
    return tl::unexpected(
        std::move(sealed.error()).context("failed to RSA encrypt app api AES key"));
  }

  // The IV goes out merely encoded, 16 bytes as 24 characters: CBC needs it unpredictable, not
  // secret. Only the key is sealed.
  EncryptedRequestBody body{common::base64_encode(*sealed),
                            common::base64_encode(as_text(cipher.iv)),
                            common::base64_encode(*encrypted)};
  // The raw key and IV leave with the body because the body holds the key only in sealed form,
  // which this side cannot open again.
  return std::pair{std::move(body), cipher};
}

common::Result<std::string> decrypt_app_api_response(const EncryptedResponseBody& answer,
                                                     const AppApiCipherState& cipher,
                                                     std::string_view label) {
  auto ciphertext = decode_base64(answer.data);
  if (!ciphertext) {
    return tl::unexpected(
        std::move(ciphertext.error())
            .context(fmt::format("failed to decode encrypted {} response body", label)));
  }
  auto plain = aes256_cbc_decrypt(cipher.key, cipher.iv, *ciphertext);
  if (!plain) {
    return tl::unexpected(
        std::move(plain.error())
            .context(fmt::format("failed to AES decrypt {} response body", label)));
  }
  // Decryption yields arbitrary bytes, so they are checked before they are passed on as text for
  // the JSON reader.
  if (!common::is_valid_utf8(*plain)) {
    return common::failf("failed to parse decrypted {} response body as utf-8", label);
  }
  return plain;
}

common::Result<common::HttpClient> build_app_api_client() {
  auto client = common::HttpClient::create();
  if (!client) {
    return tl::unexpected(std::move(client.error()).context("failed to build app api client"));
  }
  return client;
}

common::Result<std::string> call_app_api_text(const common::HttpClient& client,
                                              const AppApiTarget& target, std::string_view path,
                                              const AppApiEnvelope& envelope) {
  const std::string url = target.base_url + std::string(path);

  auto request = build_app_api_request(envelope, target.rsa_public_key);
  // Passed on without another context: build_app_api_request has already named the failing step.
  if (!request) return tl::unexpected(std::move(request.error()));
  // References into `request`, which therefore has to stay alive until the answer has been
  // decrypted with `cipher`.
  auto& [body, cipher] = *request;

  auto response = client.send(common::HttpRequest(common::HttpMethod::kPost, url)
                                  .set_json_body(json::write(body))
                                  .set_stop_token(target.stop));
  if (!response) {
    return tl::unexpected(
        std::move(response.error()).context(fmt::format("failed to call {}", path)));
  }
  // Both ends of 400 to 599 count as failure, and the body is then not read. Other statuses go on
  // to the body, whose own `code` is left to the caller.
  if (response->status() >= 400 && response->status() <= 599) {
    return common::failf("{} returned error status", path);
  }
  auto received = response->text();
  if (!received) {
    return tl::unexpected(
        std::move(received.error()).context(fmt::format("failed to read {} response text", path)));
  }
  std::string text = std::move(*received);

  // Parsed only to tell the two kinds of answer apart; a plain answer is returned as the received
  // text, not rewritten from this value. Text that is not JSON fails here.
  auto value = json::parse_value(text);
  if (!value) {
    return tl::unexpected(
        std::move(value.error()).context(fmt::format("failed to parse {} response json", path)));
  }
  // Presence is what counts, so a null `key` or `iv` still marks an encrypted answer. A plain
  // answer with just `code` and `data` lacks the other two and is returned as it came.
  if (value->is_object() && value->contains("key") && value->contains("iv") &&
      value->contains("data")) {
    auto encrypted = json::read_text<EncryptedResponseBody>(text);
    if (!encrypted) {
      return tl::unexpected(
          std::move(encrypted.error())
              .context(fmt::format("failed to parse encrypted {} response", path)));
    }
    auto plain = decrypt_app_api_response(*encrypted, cipher, path);
    if (!plain) return tl::unexpected(std::move(plain.error()));
    text = std::move(*plain);
  }
  return text;
}

}  // namespace signalyard::app_api
