// minisign signatures of update packages, checked with libsodium.
//
// Both texts arrive as Base64 of the minisign file texts: the public key as "untrusted
// comment: ..." and the key line; the signature as "untrusted comment: ...", the signature
// line, "trusted comment: ..." and the global signature line. A signature of algorithm "Ed"
// signs the file itself, "ED" its BLAKE2b-512 hash; the global signature covers the 64
// signature bytes followed by the trusted comment, so the comment cannot be edited either.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace signalyard::app_updates {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Errors name what is wrong ("invalid minisign public key: ...").
common::Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_text);

// Verifies the file at `file` against the signature. Errors name the reason: a malformed
// signature, another key's id, a file that does not match, an edited trusted comment.
common::Status verify_minisign_file(const std::filesystem::path& file,
                                    std::string_view signature_base64,
                                    const MinisignPublicKey& key);

}  // namespace signalyard::app_updates
