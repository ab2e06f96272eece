/*
 * Turns Base64 text into bytes, encrypts and decrypts strings with AES-256-CBC, and checks or
 * encrypts under an RSA public key, using libsodium for the Base64 and OpenSSL for the rest. The
 * AES functions handle the padding themselves and share one cipher pass that sees whole blocks
 * only. Both RSA functions go through the same key parser, so a key that passes the check is also
 * accepted for encryption. OpenSSL objects are held in owning pointers, so early failure returns
 * free them too.
 */
#include "app_api/crypto.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <memory>

namespace signalyard::app_api {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

const auto* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// One pass of AES-256-CBC without OpenSSL's own padding handling.
common::Result<std::string> aes_cbc(AesKey key, AesIv iv, std::string_view input, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return common::fail("could not set up AES-256-CBC");
  }
  // The extra 16 bytes leave the spare block that EVP_CipherUpdate may need; the resize below
  // trims the string to what was written.
  std::string out(input.size() + 16, '\0');
  int written = 0;
  int final_written = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // With padding off, the final step fails if a partial block is left, so callers must pass a
  // multiple of 16 bytes.
  if (EVP_CipherUpdate(ctx.get(), dst, &written, bytes_of(input), static_cast<int>(input.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + written, &final_written) != 1) {
    return common::fail("AES-256-CBC failed");
  }
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

Pkey read_rsa_public_key(std::string_view der) {
  const unsigned char* cursor = bytes_of(der);
  Pkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())), &EVP_PKEY_free);
  // d2i_PUBKEY moves the cursor past what it parsed, so a cursor short of the end means trailing
  // bytes, which are refused.
  if (!key || cursor != bytes_of(der) + der.size() ||
      EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Pkey(nullptr, &EVP_PKEY_free);
  }
  return key;
}

}  // namespace

common::Result<std::string> decode_base64(std::string_view text) {
  if (sodium_init() < 0) return common::fail("could not initialise libsodium");
  // An upper bound: "TWFu" reserves 4 / 4 * 3 + 3 = 6 bytes and decodes to 3.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can stop at an invalid character and still return 0, hence the
  // comparison with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return common::fail("invalid Base64 text");
  }
  out.resize(length);
  return out;
}

common::Result<std::string> aes256_cbc_encrypt(AesKey key, AesIv iv, std::string_view plaintext) {
  std::string padded(plaintext);
  // Ranges from 1 to 16: 5 bytes of plaintext gain 11 bytes of value 11, and 16 bytes gain 16
  // more.
  const std::size_t pad = 16 - plaintext.size() % 16;
  padded.append(pad, static_cast<char>(pad));
  return aes_cbc(key, iv, padded, true);
}

common::Result<std::string> aes256_cbc_decrypt(AesKey key, AesIv iv, std::string_view ciphertext) {
  // Refusing empty input also keeps back() valid below, and with at least 16 bytes present a pad
  // of up to 16 cannot reach before the start.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) {
    return common::fail("ciphertext length is not a non-zero multiple of 16");
  }
  auto plain = aes_cbc(key, iv, ciphertext, false);
  if (!plain) return plain;
  const auto pad = static_cast<unsigned char>(plain->back());
  if (pad < 1 || pad > 16) return common::fail("invalid padding");
  for (std::size_t i = plain->size() - pad; i < plain->size(); ++i) {
    if (static_cast<unsigned char>((*plain)[i]) != pad) return common::fail("invalid padding");
  }
  plain->resize(plain->size() - pad);
  return plain;
}

common::Status check_rsa_public_key(std::string_view public_key_der) {
  if (!read_rsa_public_key(public_key_der)) return common::fail("not an RSA public key");
  return {};
}

common::Result<std::string> rsa_pkcs1_encrypt(std::string_view public_key_der,
                                              std::string_view message) {
  Pkey key = read_rsa_public_key(public_key_der);
  if (!key) return common::fail("not an RSA public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  std::size_t length = 0;
  // The call with a null output only asks for the largest possible size; the second call encrypts
  // and sets the actual length.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, bytes_of(message), message.size()) != 1) {
    return common::fail("RSA encryption failed");
  }
  std::string out(length, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                       bytes_of(message), message.size()) != 1) {
    return common::fail("RSA encryption failed");
  }
  out.resize(length);
  return out;
}

}  // namespace signalyard::app_api
