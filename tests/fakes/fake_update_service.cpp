/*
 * Plays the server side of an encrypted query protocol for tests: a POST brings an RSA-sealed AES
 * key, an IV and a ciphertext, which are opened, recorded and answered. The constructor makes the
 * key pair and installs the HTTP handler, so a POST runs through handle(), which recovers the AES
 * key first because the envelope can't be decrypted without it. A text that can't be decoded or
 * decrypted becomes an empty string, and the query is still recorded. The handler and the test
 * share the responder and the recorded queries, so mutex_ guards both.
 */
#include "fakes/fake_update_service.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/base64.h"

namespace signalyard::fakes {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is cut for each trailing '='.
// "QQ==" decodes to 3 bytes, loses 2 and leaves "A". Malformed text gives an empty string.
std::string decode(const std::string& text) {
  if (text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Runs AES-256-CBC in either direction; an empty result also means failure. The sizes are checked
// because OpenSSL reads 32 key bytes and 16 IV bytes without being told a length. With padding, 20
// bytes encrypt to 32; without it, the final step fails.
std::string aes(const std::string& key, const std::string& iv, const std::string& input,
                bool encrypt, bool pad) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (key.size() != 32 || iv.size() != 16) return {};
  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                    reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  std::string out(input.size() + 32, '\0');
  int n = 0;
  int m = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + n, &m) != 1) {
    return {};
  }
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

}  // namespace

struct FakeUpdateService::Key {
  Pkey pkey{nullptr, &EVP_PKEY_free};
};

FakeUpdateService::FakeUpdateService() : key_(std::make_unique<Key>()) {
  key_->pkey.reset(EVP_RSA_gen(1024));
  if (!key_->pkey) throw std::runtime_error("fake update service: cannot make an RSA key");
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it is freed once the Base64
  // text has been made.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key_->pkey.get(), &der);
  if (length <= 0) throw std::runtime_error("fake update service: cannot write the public key");
  public_key_base64_ = common::base64_encode(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  http_.set_handler([this](const FakeRequest& request) -> std::optional<FakeAnswer> {
    if (request.method != "POST") return std::nullopt;
    return handle(request);
  });
}

// http_ is declared first and so destroyed last, after the members its handler reaches through
// `this`. It is therefore stopped here, while they still exist.
FakeUpdateService::~FakeUpdateService() { http_.stop(); }

std::string FakeUpdateService::base_url() const { return http_.url("/api/app"); }

void FakeUpdateService::respond(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<UpdateServiceRequest> FakeUpdateService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeAnswer FakeUpdateService::handle(const FakeRequest& request) {
  UpdateServiceRequest r;
  r.path = request.path;
  r.content_type = request.header("Content-Type").value_or("");
  // Without exceptions, a bad body parses to a discarded value, which is not an object, so the
  // three fields stay empty.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_object()) {
    r.key_field = body.value("key", "");
    r.iv_field = body.value("iv", "");
    r.data_field = body.value("data", "");
  }
  // The RSA block holds the AES key's Base64 text.
  const std::string sealed = decode(r.key_field);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key_->pkey.get(), nullptr), &EVP_PKEY_CTX_free);
  // A 1024-bit key yields at most 128 bytes, so 256 is ample. key_length goes in as the capacity
  // and comes back as the real length.
  std::string key_text(256, '\0');
  std::size_t key_length = key_text.size();
  if (!sealed.empty() && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(key_text.data()), &key_length,
                       reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size()) == 1) {
    key_text.resize(key_length);
    r.aes_key = decode(key_text);
  }
  r.aes_iv = decode(r.iv_field);
  const std::string ciphertext = decode(r.data_field);
  r.ciphertext_length = ciphertext.size();
  r.envelope = aes(r.aes_key, r.aes_iv, ciphertext, false, true);

  Responder responder;
  {
    // The responder is copied and called after the lock is released, so it may itself call
    // requests() or respond(). The query is already in the list by then.
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    responder = responder_;
  }
  if (!responder) return FakeAnswer::json(R"({"code":200,"msg":null,"data":null})");
  return responder(r);
}

std::string FakeUpdateService::encrypted_answer(const UpdateServiceRequest& request,
                                                const std::string& plaintext, bool pad) {
  const std::string ciphertext = aes(request.aes_key, request.aes_iv, plaintext, true, pad);
  return R"({"key":null,"iv":null,"data":")" + common::base64_encode(ciphertext) + R"("})";
}

}  // namespace signalyard::fakes
