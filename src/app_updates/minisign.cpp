/*
 * Reads minisign public keys and signatures and checks a file against them. A caller first reads
 * the key with read_minisign_public_key and passes it to verify_minisign_file, which parses the
 * signature, compares the key ids, rebuilds the signed message from the file and then checks two
 * Ed25519 signatures, the file's and the trusted comment's. Success is returned only after both
 * have held; each earlier exit carries an error.
 */
#include "app_updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "app_api/crypto.h"

namespace signalyard::app_updates {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of a minisign file text: "\n" or "\r\n" line ends, an optional final line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, so the decoded string must outlive them. "a\nb\n" gives two
  // lines, while "a\n\n" gives "a" and an empty one, so an extra blank line at the end changes the
  // count the callers test.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

common::Result<std::string> decode_texts(std::string_view base64_text, std::string_view what) {
  if (base64_text.empty()) return common::failf("{} is empty", what);
  auto text = app_api::decode_base64(base64_text);
  if (!text)
    return tl::unexpected(std::move(text.error()).context(std::string(what) + " is not Base64"));
  return text;
}

// A signature text taken apart. `prehashed` decides which message `signature` is checked against.
struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

common::Result<Signature> read_signature(std::string_view base64_text) {
  auto text = decode_texts(base64_text, "update signature");
  if (!text) return tl::unexpected(std::move(text.error()));
  const auto lines = split_lines(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return common::fail("malformed update signature");
  }
  auto line = app_api::decode_base64(lines[1]);
  auto global = app_api::decode_base64(lines[3]);
  // The sizes are tested before the copies below, which use fixed offsets: 2 bytes of algorithm, 8
  // of key id and 64 of signature make 74, and the last copy reads bytes 10 to 73.
  if (!line || line->size() != 2 + 8 + 64 || !global || global->size() != 64) {
    return common::fail("malformed update signature");
  }
  Signature sig;
  const std::string_view algorithm = std::string_view(*line).substr(0, 2);
  // The two algorithm names differ only in the case of the second letter, so the comparison must
  // stay case-sensitive.
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm != "Ed") {
    return common::fail("unsupported update signature algorithm");
  }
  std::memcpy(sig.key_id.data(), line->data() + 2, 8);
  std::memcpy(sig.signature.data(), line->data() + 10, 64);
  // Kept without its prefix, because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

// The message the file signature covers: the file, or its BLAKE2b-512 hash.
common::Result<std::string> signed_message(const std::filesystem::path& file, bool prehashed) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return common::failf("cannot read the update package {}", file.string());
  std::string out;
  std::vector<char> buffer(1 << 16);
  crypto_generichash_state state;
  // Unkeyed, with the longest digest: 64 bytes, which is the 512 bits minisign uses.
  if (prehashed) crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read is usually short and sets the stream's fail state, but its bytes still count.
    // A file of 100000 bytes comes as 65536 and then 34464, and the loop ends after the second.
    const auto n = static_cast<std::size_t>(in.gcount());
    if (prehashed) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), n);
    } else {
      // The whole file is kept in memory here, since the verify call takes its message in one
      // piece; the hashed form needs only the buffer.
      out.append(buffer.data(), n);
    }
  }
  // Reaching the end of the file also sets the fail state, so only bad() tells a real read error
  // from a normal end.
  if (in.bad()) return common::failf("cannot read the update package {}", file.string());
  if (prehashed) {
    out.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(out.data()), out.size());
  }
  return out;
}

}  // namespace

common::Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_text) {
  // sodium_init may be called again and then returns 1, so only a negative result is a failure.
  // Both public functions call it and so do not depend on each other for it.
  if (sodium_init() < 0) return common::fail("could not initialise libsodium");
  auto text = decode_texts(base64_text, "update public key");
  if (!text) return tl::unexpected(std::move(text.error()));
  const auto lines = split_lines(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return common::fail("malformed update public key");
  }
  auto line = app_api::decode_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The key line has to say "Ed"
  // whichever of the two algorithms a signature uses.
  if (!line || line->size() != 2 + 8 + 32 || std::string_view(*line).substr(0, 2) != "Ed") {
    return common::fail("malformed update public key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), line->data() + 2, 8);
  std::memcpy(key.key.data(), line->data() + 10, 32);
  return key;
}

common::Status verify_minisign_file(const std::filesystem::path& file,
                                    std::string_view signature_base64,
                                    const MinisignPublicKey& key) {
  if (sodium_init() < 0) return common::fail("could not initialise libsodium");
  auto sig = read_signature(signature_base64);
  if (!sig) return tl::unexpected(std::move(sig.error()));
  // A matching id proves nothing by itself; a different one gives a clearer error than a failed
  // signature, and before the file is read.
  if (sig->key_id != key.key_id) {
    return common::fail("the update signature was made with another key");
  }
  auto message = signed_message(file, sig->prehashed);
  if (!message) return tl::unexpected(std::move(message.error()));
  if (crypto_sign_verify_detached(sig->signature.data(),
                                  reinterpret_cast<const unsigned char*>(message->data()),
                                  message->size(), key.key.data()) != 0) {
    return common::fail("the update signature does not match the package");
  }
  // The signature is added with its length because its raw bytes may include zeros, and the
  // comment must follow it directly, as that is the order that was signed.
  std::string global(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return common::fail("the trusted comment of the update signature does not verify");
  }
  return {};
}

}  // namespace signalyard::app_updates
