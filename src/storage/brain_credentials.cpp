/*
 * Keeps a user's login in two places, the platform credential store and an AES-GCM payload in the
 * brain_users row, and reads it back from whichever can be used. Saving writes the store first and
 * the row second; loading picks the row first, asks the store for that user, then falls back on
 * the row's payload. Both places hold the same JSON text, read by one strict parser. An
 * unavailable store is kept apart from a missing entry throughout, because only a missing entry
 * allows the saved state to be cleared.
 */
#include "storage/brain_credentials.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/base64.h"
#include "common/json/writer.h"
#include "common/log.h"
#include "common/time.h"
#include "platform/random.h"
#include "signalyard/settings.h"
#include "storage/database.h"
#include "storage/row_table.h"

namespace signalyard::storage {
using common::Error;
using common::fail;
using common::Result;
using common::Status;
using platform::CredentialStoreFailure;

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The setting is passed to AES-GCM as a bare pointer from which kNonceSize bytes are read, so a
// shorter text would be read past its end.
static_assert(std::char_traits<char>::length(settings::kBrainCredentialLegacyNonce) == kNonceSize,
              "the legacy nonce setting must be 12 bytes");

// Created on first use, so no logger is made during static initialization.
const auto& secure_store_log() {
  static const auto logger = common::logger("signalyard_lib::storage::secure_store");
  return logger;
}

using Bytes = std::vector<std::uint8_t>;

// Wipes key material and plaintext on scope exit.
template <class Container>
struct Wipe {
  // A reference, so the guard must be declared after its container: it is then destroyed first,
  // while the bytes still exist. It wipes the size the container has at that moment.
  Container& c;
  ~Wipe() { OPENSSL_cleanse(c.data(), c.size()); }
};

// SHA-256 gives exactly the 32 bytes AES-256 takes as a key. Sealing and opening both derive it
// here, so a changed pass phrase makes every payload already stored fail its tag check.
std::array<std::uint8_t, 32> derive_brain_fallback_key() {
  std::array<std::uint8_t, 32> key{};
  const char* pass_phrase = settings::kBrainCredentialPassphrase;
  SHA256(reinterpret_cast<const unsigned char*>(pass_phrase), std::strlen(pass_phrase), key.data());
  return key;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// ciphertext | tag
std::optional<Bytes> aes_gcm_seal(const std::uint8_t* nonce, std::string_view plaintext) {
  auto key = derive_brain_fallback_key();
  Wipe<decltype(key)> wipe_key{key};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // GCM ciphertext is as long as its plaintext, so the buffer needs just the tag on top: 31 bytes
  // of JSON give 47 bytes.
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  int total = 0;
  // The order matters: the first init picks the cipher, the nonce length is set next, and only
  // then do key and nonce go in, since the nonce is read at the configured length.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return std::nullopt;
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return std::nullopt;
  total += len;
  // The tag exists only after EncryptFinal has succeeded; it goes directly behind the ciphertext,
  // where aes_gcm_open looks for it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + total) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(total) + kTagSize);
  return out;
}

// Opens ciphertext | tag; nullopt when the data is too short or the tag does not verify.
std::optional<std::string> aes_gcm_open(const std::uint8_t* nonce, const std::uint8_t* data,
                                        std::size_t size) {
  // Keeps the subtraction below from wrapping around. A size of exactly kTagSize is accepted and
  // means an empty ciphertext.
  if (size < kTagSize) return std::nullopt;
  const std::size_t cipher_size = size - kTagSize;
  auto key = derive_brain_fallback_key();
  Wipe<decltype(key)> wipe_key{key};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::string plain(cipher_size, '\0');
  int len = 0;
  // A copy, because EVP_CIPHER_CTX_ctrl takes a non-const pointer and data is const.
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), data + cipher_size, kTagSize);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, data,
                        static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    // Decrypted bytes may already be in the buffer although the tag has not been checked.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  int final_len = 0;
  // This call compares the tag. Until it returns 1 the plaintext is unverified, so on a mismatch
  // (wrong key, wrong nonce or changed data) it is wiped and not returned.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                          &final_len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(len + final_len));
  return plain;
}

// Standard alphabet with "=" padding; rejects anything else, including non-zero unused bits.
std::optional<Bytes> base64_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Unpadded text is rejected here. Empty text passes and decodes to no bytes, which the callers'
  // length checks then turn down.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // Padding counts only in the last two places of the last group; elsewhere "=" falls through
      // to value_of, which answers -1, and the text is rejected.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = value_of(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, the first one highest. "QQ==" gives 16 and 16, so 0x410000
    // and the single byte 0x41.
    const std::uint32_t triple =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits below the bytes that are kept must be zero, so each byte sequence has one accepted
    // spelling. "QR==" gives 0x411000, whose low 16 bits are not zero, and is rejected although
    // its first byte is also 0x41.
    if (padding == 2 && (triple & 0xFFFF) != 0) return std::nullopt;
    if (padding == 1 && (triple & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(triple >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(triple >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(triple));
  }
  return out;
}

// Strict reading of the secret's JSON text: one object, string members "username" and
// "password" exactly once each, other members skipped whatever they hold. Kept apart from the
// general record reader because its messages must never quote a value (it may be a password).
class SecretReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value("null"); }
  // Error texts name the kind of a value, never its content (it may be a password).
  bool boolean(bool) override { return value("boolean"); }
  bool number_integer(number_integer_t) override { return value("integer"); }
  bool number_unsigned(number_unsigned_t) override { return value("integer"); }
  bool number_float(number_float_t, const string_t&) override { return value("floating point"); }
  // Takes the text only when key() has just named a wanted member of the outer object. Clearing
  // target_ marks that member as done; other strings go through value(), which rejects one at the
  // top level.
  bool string(string_t& s) override {
    if (depth_ == 1 && target_ != nullptr) {
      *target_ = std::move(s);
      target_ = nullptr;
      return true;
    }
    return value("string");
  }
  bool binary(binary_t&) override { return value("bytes"); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    // Asked before depth_ changes, so an object given as the username or password is refused while
    // one in a skipped member is entered.
    if (!value("map")) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Keys inside nested values are ignored: in {"x":{"username":1}} the inner key arrives at
    // depth 2 and neither sets a target nor counts as seen.
    if (depth_ != 1) return true;
    // Drops the target for each new member, so the value of an unknown key can't land in the
    // username or password.
    target_ = nullptr;
    if (k == "username" || k == "password") {
      auto& seen = k == "username" ? seen_username_ : seen_password_;
      if (seen) return failure(fmt::format("duplicate field `{}`", k));
      seen = true;
      target_ = k == "username" ? &secret_.username : &secret_.password;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value("sequence")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return failure(e.what());
  }

  // Call once, after parsing: the secret is moved out. A recorded error goes before the
  // missing-field checks, since a parse that stopped early may not have reached the other member.
  Result<BrainCredentialSecret> result() {
    if (!error_.empty()) return fail(error_);
    if (!seen_username_) return fail("missing field `username`");
    if (!seen_password_) return fail("missing field `password`");
    return std::move(secret_);
  }
  // Covers the failure paths, where a password that was already read is not handed out by
  // result().
  ~SecretReader() override { OPENSSL_cleanse(secret_.password.data(), secret_.password.size()); }

 private:
  // A non-string value: the top-level value (must be an object), a member we read (must be a
  // string), or something inside a skipped member (fine).
  bool value(std::string_view what) {
    if (depth_ == 0) {
      return failure(fmt::format("invalid type: {}, expected struct BrainCredentialSecret", what));
    }
    if (depth_ == 1 && target_ != nullptr) {
      return failure(fmt::format("invalid type: {}, expected a string", what));
    }
    return true;
  }
  // Keeps the first error and returns false, which tells the parser to stop.
  bool failure(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // 0 outside the top-level object, 1 among its members, higher inside nested objects and arrays.
  int depth_ = 0;
  // Points into secret_ while a wanted member waits for its value, otherwise null.
  std::string* target_ = nullptr;
  bool seen_username_ = false;
  bool seen_password_ = false;
  BrainCredentialSecret secret_;
  std::string error_;
};

// Opens a new connection on each call. paths.db_key must be set, as it is dereferenced here.
Result<Connection> open_bootstrap(const StoragePaths& paths) {
  return open_encrypted_database(*paths.db_key, paths.bootstrap_db_path);
}

enum class EntryRead { kFound, kMissing, kUnavailable };
// secret is set only for kFound and unavailable_reason is filled only for kUnavailable. Other
// store failures and unreadable JSON come back as the error of the enclosing Result.
struct EntryReadResult {
  EntryRead state;
  std::optional<BrainCredentialSecret> secret;
  std::string unavailable_reason;
};

// Reads the entry telling "missing" and "unreachable store" apart from real failures.
Result<EntryReadResult> read_entry(platform::CredentialStore& store, std::string_view user_id) {
  auto stored = store.read(brain_credentials_entry(user_id));
  if (!stored) {
    const auto& e = stored.error();
    if (e.kind == CredentialStoreFailure::kInvalidEntry) {
      return fail(Error(e.message).context(
          fmt::format("failed to create Brain keyring entry for {}", user_id)));
    }
    if (e.kind == CredentialStoreFailure::kUnavailable) {
      return EntryReadResult{EntryRead::kUnavailable, std::nullopt, e.message};
    }
    return fail(
        Error(e.message).context(fmt::format("failed to load Brain credentials for {}", user_id)));
  }
  if (!*stored) return EntryReadResult{EntryRead::kMissing, std::nullopt, {}};
  // Wipes the JSON text from the store on both ways out, parsed or not.
  Wipe<std::string> wipe{**stored};
  auto secret = read_brain_credential_secret_json(**stored);
  if (!secret) {
    return fail(
        std::move(secret.error())
            .context(fmt::format("failed to parse Brain credentials payload for {}", user_id)));
  }
  return EntryReadResult{EntryRead::kFound, std::move(*secret), {}};
}

}  // namespace

// Reading, writing and deleting all build the entry here, so they address the same one. A changed
// suffix would leave entries already stored out of reach.
platform::CredentialEntry brain_credentials_entry(std::string_view brain_user_id) {
  return {std::string(settings::kAppIdentifier) + ".brain-auth", std::string(brain_user_id)};
}

// The returned text holds the password in the clear, so callers should wrap it in Wipe, as the two
// in this file do.
std::string write_brain_credential_secret_json(const BrainCredentialSecret& secret) {
  std::string out = "{\"username\":";
  common::json::append_quoted(out, secret.username);
  out += ",\"password\":";
  common::json::append_quoted(out, secret.password);
  out += '}';
  return out;
}

// The final true makes trailing text after the object an error. The parser's bool result isn't
// needed, because the reader keeps the reason for a stop and result() reports it.
Result<BrainCredentialSecret> read_brain_credential_secret_json(std::string_view text) {
  SecretReader reader;
  nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  return reader.result();
}

// Each call draws a new nonce, so sealing the same secret twice gives different payloads, and the
// nonce is stored in front for opening. Username "a" and password "b" make 31 bytes of JSON; with
// nonce and tag that is 59 bytes, 80 Base64 characters, 93 with the prefix.
Result<std::string> encrypt_brain_credentials_payload(const BrainCredentialSecret& secret) {
  std::string json = write_brain_credential_secret_json(secret);
  Wipe<std::string> wipe_json{json};
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (auto st = platform::fill_random_bytes(nonce); !st) {
    return fail(std::move(st.error()).context("failed to encrypt Brain credentials"));
  }
  auto sealed = aes_gcm_seal(nonce.data(), json);
  if (!sealed) return fail("failed to encrypt Brain credentials");
  Bytes data(nonce.begin(), nonce.end());
  data.insert(data.end(), sealed->begin(), sealed->end());
  return std::string(kBrainPayloadPrefixV2) +
         common::base64_encode(
             std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::optional<BrainCredentialSecret>> decrypt_brain_credentials_payload(
    std::string_view payload) {
  const bool v2 = payload.starts_with(kBrainPayloadPrefixV2);
  const bool v1 = !v2 && payload.starts_with(kBrainPayloadPrefixV1);
  // An unknown prefix is no error: load_saved_brain_credentials then treats the row as having
  // nothing readable.
  if (!v2 && !v1) return std::optional<BrainCredentialSecret>{};
  // Cuts both forms at the length of the V2 prefix, which works because the two prefixes are
  // equally long; a prefix of another length needs its own cut.
  auto data = base64_decode(payload.substr(kBrainPayloadPrefixV2.size()));
  if (!data) return fail("failed to decode encrypted Brain credentials");

  std::optional<std::string> plain;
  if (v2) {
    // At least 28 bytes are needed, otherwise the nonce would be read past the end and the size
    // passed below would wrap around.
    if (data->size() < kNonceSize + kTagSize) return fail("failed to decrypt Brain credentials");
    plain = aes_gcm_open(data->data(), data->data() + kNonceSize, data->size() - kNonceSize);
  } else {
    // The v1 form carries no nonce: its data is only ciphertext and tag, and the nonce comes from
    // the settings.
    plain =
        aes_gcm_open(reinterpret_cast<const std::uint8_t*>(settings::kBrainCredentialLegacyNonce),
                     data->data(), data->size());
  }
  if (!plain) return fail("failed to decrypt Brain credentials");
  Wipe<std::string> wipe_plain{*plain};
  auto secret = read_brain_credential_secret_json(*plain);
  if (!secret) {
    return fail(std::move(secret.error()).context("invalid Brain credentials plaintext"));
  }
  return std::optional<BrainCredentialSecret>(std::move(*secret));
}

Status save_brain_credentials(const StoragePaths& paths, platform::CredentialStore& store,
                              std::string_view brain_user_id, std::string_view username,
                              std::string_view password) {
  BrainCredentialSecret secret{std::string(username), std::string(password)};
  Wipe<std::string> wipe_password{secret.password};
  std::string json = write_brain_credential_secret_json(secret);
  Wipe<std::string> wipe_json{json};

  auto written = store.write(brain_credentials_entry(brain_user_id), json);
  if (!written) {
    const auto& e = written.error();
    if (e.kind == CredentialStoreFailure::kInvalidEntry) {
      return fail(Error(e.message).context(
          fmt::format("failed to create Brain keyring entry for {}", brain_user_id)));
    }
    // Only an unavailable store lets the save go on. Any other failure returns before the row is
    // touched, so its earlier payload and flag stay as they were.
    if (e.kind != CredentialStoreFailure::kUnavailable) {
      return fail(Error(e.message).context(
          fmt::format("failed to save Brain credentials for {}", brain_user_id)));
    }
    secure_store_log()->warn(
        "credential store unavailable ({}); saving the Brain credentials of {} in the "
        "encrypted payload only",
        e.message, brain_user_id);
  }

  // Sealed before the database is opened, so a failure here leaves the row unchanged, though the
  // store may already hold the new entry.
  auto payload = encrypt_brain_credentials_payload(secret);
  if (!payload) return tl::unexpected(payload.error());

  auto db = open_bootstrap(paths);
  if (!db) return tl::unexpected(db.error());
  const std::string now = common::now_rfc3339();
  // One statement sets flag, payload and time together, so no reader sees a mix of old and new. It
  // updates an existing row and doesn't create one for an unknown user.
  auto update = db->prepare(
      "UPDATE brain_users SET has_saved_credentials = 1, saved_credentials_payload = ?2, "
      "last_verified_at = ?3 WHERE brain_user_id = ?1");
  if (!update) return tl::unexpected(update.error());
  if (auto st = update->bind_all(brain_user_id, *payload, now); !st) return st;
  return update->run();
}

namespace {

// The newest saved sign-in, as its row holds it.
struct SavedUserRow {
  std::string user_id;
  std::optional<std::string> last_verified_at;
  std::optional<std::string> payload;
};

// Both the SELECT list and the reading of the row come from this table, which keeps column order
// and fields in step.
const RowTable<SavedUserRow> kSavedUserColumns{
    {"brain_user_id", &SavedUserRow::user_id},
    {"last_verified_at", &SavedUserRow::last_verified_at},
    {"saved_credentials_payload", &SavedUserRow::payload}};

}  // namespace

Result<std::optional<SavedBrainCredentials>> load_saved_brain_credentials(
    const StoragePaths& paths, platform::CredentialStore& store) {
  // Declared outside the block so that it outlives the connection, which is gone before the store
  // is asked and before clear_saved_brain_credentials opens its own.
  SavedUserRow saved;
  {
    auto db = open_bootstrap(paths);
    if (!db) return tl::unexpected(db.error());
    // A row without last_verified_at is ranked by last_authenticated_at, which can't be NULL. The
    // times are TEXT and compare as strings, so newest first holds only while they share one
    // format and offset.
    auto select =
        db->prepare("SELECT " + kSavedUserColumns.select_list() +
                    " FROM brain_users WHERE has_saved_credentials = 1 "
                    "ORDER BY COALESCE(last_verified_at, last_authenticated_at) DESC LIMIT 1");
    if (!select) return tl::unexpected(select.error());
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<SavedBrainCredentials>{};
    if (auto read = kSavedUserColumns.read_into(*select, saved); !read) {
      return tl::unexpected(read.error());
    }
  }
  auto entry = read_entry(store, saved.user_id);
  // A real failure, such as an entry that doesn't parse, ends the load here; the payload is tried
  // only when the entry is missing or the store unavailable.
  if (!entry) return tl::unexpected(entry.error());
  if (entry->state == EntryRead::kFound) {
    return std::optional<SavedBrainCredentials>(
        SavedBrainCredentials{saved.user_id, std::move(*entry->secret), saved.last_verified_at});
  }
  if (entry->state == EntryRead::kUnavailable) {
    secure_store_log()->warn(
        "credential store unavailable ({}); loading the Brain credentials of {} from the "
        "encrypted payload",
        entry->unavailable_reason, saved.user_id);
  }

  if (saved.payload) {
    auto opened = decrypt_brain_credentials_payload(*saved.payload);
    // A payload that has a known prefix but can't be opened is reported as an error, and the saved
    // state stays in the row.
    if (!opened) return tl::unexpected(opened.error());
    if (*opened) {
      return std::optional<SavedBrainCredentials>(
          SavedBrainCredentials{saved.user_id, std::move(**opened), saved.last_verified_at});
    }
  }
  // Nothing readable. Only a store that positively has no entry lets us forget the saved
  // state; an unreachable store may still hold the credentials.
  if (entry->state == EntryRead::kMissing) {
    if (auto st = clear_saved_brain_credentials(paths, store, saved.user_id); !st) {
      return tl::unexpected(st.error());
    }
  }
  return std::optional<SavedBrainCredentials>{};
}

// The entry goes first, but a failure there is only logged: the row must be reset anyway, since
// has_saved_credentials = 0 is what keeps load_saved_brain_credentials from choosing this user.
Status clear_saved_brain_credentials(const StoragePaths& paths, platform::CredentialStore& store,
                                     std::string_view brain_user_id) {
  if (auto st = delete_brain_credentials_entry(store, brain_user_id); !st) {
    secure_store_log()->warn("could not delete the credential store entry of {}: {}", brain_user_id,
                             st.error().full_text());
  }
  auto db = open_bootstrap(paths);
  if (!db) return tl::unexpected(db.error());
  auto update = db->prepare(
      "UPDATE brain_users SET has_saved_credentials = 0, saved_credentials_payload = NULL, "
      "last_verified_at = NULL WHERE brain_user_id = ?1");
  if (!update) return tl::unexpected(update.error());
  if (auto st = update->bind_all(brain_user_id); !st) return st;
  return update->run();
}

Result<std::optional<BrainCredentialSecret>> read_brain_credentials_from_keyring(
    platform::CredentialStore& store, std::string_view brain_user_id) {
  auto entry = read_entry(store, brain_user_id);
  if (!entry) return tl::unexpected(entry.error());
  // An error here, unlike in load_saved_brain_credentials, because this function has no payload to
  // fall back on and nullopt would claim that no entry exists.
  if (entry->state == EntryRead::kUnavailable) {
    return fail(
        Error(entry->unavailable_reason)
            .context(fmt::format("failed to load Brain credentials for {}", brain_user_id)));
  }
  return std::move(entry->secret);
}

// An unavailable store is reported like any other failure; clear_saved_brain_credentials decides
// to go on regardless.
Status delete_brain_credentials_entry(platform::CredentialStore& store,
                                      std::string_view brain_user_id) {
  auto removed = store.remove(brain_credentials_entry(brain_user_id));
  if (removed) return {};
  const auto& e = removed.error();
  if (e.kind == CredentialStoreFailure::kInvalidEntry) {
    return fail(Error(e.message).context(
        fmt::format("failed to create Brain keyring entry for {}", brain_user_id)));
  }
  return fail(Error(e.message).context(
      fmt::format("failed to delete Brain credentials for {}", brain_user_id)));
}

}  // namespace signalyard::storage
