// The cipher steps of the update service's envelope and of update packages: strict Base64,
// AES-256-CBC with PKCS#7 padding, RSAES-PKCS1-v1_5 encryption under a DER public key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace signalyard::app_api {

// Standard Base64 (RFC 4648, "+" and "/", "=" padding) read strictly: no white space, no
// missing padding, no stray bits. Fails on anything else.
common::Result<std::string> decode_base64(std::string_view text);

using AesKey = std::span<const std::uint8_t, 32>;
using AesIv = std::span<const std::uint8_t, 16>;

// Always adds padding: a whole block when the length is a multiple of 16.
common::Result<std::string> aes256_cbc_encrypt(AesKey key, AesIv iv, std::string_view plaintext);

// The ciphertext must be a non-zero multiple of 16 bytes; the padding must be 1 to 16 bytes,
// all equal to their count. Fails otherwise (without saying which check failed).
common::Result<std::string> aes256_cbc_decrypt(AesKey key, AesIv iv, std::string_view ciphertext);

// Succeeds when `public_key_der` is exactly one DER SubjectPublicKeyInfo of an RSA key.
common::Status check_rsa_public_key(std::string_view public_key_der);

// RSAES-PKCS1-v1_5 encryption of `message` under the RSA key of a DER SubjectPublicKeyInfo.
common::Result<std::string> rsa_pkcs1_encrypt(std::string_view public_key_der,
                                              std::string_view message);

}  // namespace signalyard::app_api
