// A fake update service on 127.0.0.1: it holds a test RSA-1024 key pair, decrypts every
// envelope it receives (recorded in order) and answers through a responder the test sets,
// plain or encrypted under the request's own key and IV.
//
//   FakeUpdateService service;
//   service.respond([&](const UpdateServiceRequest& r) {
//     return FakeAnswer::json(service.encrypted_answer(r, R"({"code":200,"data":null})"));
//   });
//   ... query with base URL service.base_url() and key service.public_key_base64() ...
//   EXPECT_EQ(service.requests().at(0).envelope, R"({"token":"t",...})");
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_http_server.h"

namespace signalyard::fakes {

// One query as the service decrypted it.
struct UpdateServiceRequest {
  std::string path;
  std::string content_type;
  // The posted object's members as sent (Base64 texts).
  std::string key_field;
  std::string iv_field;
  std::string data_field;
  // The raw AES key and IV, and the envelope's JSON text; empty when decryption failed.
  std::string aes_key;
  std::string aes_iv;
  std::string envelope;
  // The length of the AES ciphertext in bytes.
  std::size_t ciphertext_length = 0;
};

class FakeUpdateService {
 public:
  using Responder = std::function<FakeAnswer(const UpdateServiceRequest&)>;

  FakeUpdateService();
  ~FakeUpdateService();

  // The service's base URL, "http://127.0.0.1:<port>/api/app".
  std::string base_url() const;
  // Base64 of the DER SubjectPublicKeyInfo of the service's RSA key.
  const std::string& public_key_base64() const { return public_key_base64_; }

  // Answers every later query; the default is a plain {"code":200,"msg":null,"data":null}.
  void respond(Responder responder);

  // {"key":null,"iv":null,"data":"<Base64 of the AES-256-CBC ciphertext>"} under the request's
  // key and IV. Without padding the plaintext's length must be a multiple of 16 (it is then
  // encrypted as it is, so a test can write its own padding bytes).
  static std::string encrypted_answer(const UpdateServiceRequest& request,
                                      const std::string& plaintext, bool pad = true);

  std::vector<UpdateServiceRequest> requests() const;
  FakeHttpServer& http() { return http_; }

 private:
  struct Key;
  FakeAnswer handle(const FakeRequest& request);

  FakeHttpServer http_;
  std::unique_ptr<Key> key_;
  std::string public_key_base64_;
  mutable std::mutex mutex_;
  Responder responder_;
  std::vector<UpdateServiceRequest> requests_;
};

}  // namespace signalyard::fakes
