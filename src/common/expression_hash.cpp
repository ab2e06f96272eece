/*
 * Runs SipHash-1-3 incrementally and derives the expression key from it. Written bytes gather in
 * `tail_`, each eighth one sends the word through `compress`, and `finish` mixes in what is left.
 * `finish` also alters the state, so a hasher yields one value.
 */
#include "common/expression_hash.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include "common/unicode.h"

namespace signalyard::common {
namespace {

// `b` must lie in 1..63, as a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write_u32_le(std::uint32_t value) {
  for (int i = 0; i < 4; ++i) push(static_cast<unsigned char>(value >> (8 * i)));
}

void SipHasher13::write_u64_le(std::uint64_t value) {
  // Shifting fixes the byte order on any host: 258 goes in as 2, 1, then six zeros.
  for (int i = 0; i < 8; ++i) push(static_cast<unsigned char>(value >> (8 * i)));
}

// After 10 bytes, `tail_` holds the last two in its low 16 bits and the top byte is 10.
std::uint64_t SipHasher13::finish() {
  // The last word carries the remaining bytes and, in its top byte, the total length.
  const std::uint64_t b = (static_cast<std::uint64_t>(total_ & 0xFF) << 56) | tail_;
  compress(b);
  v2_ ^= 0xFF;
  round();
  round();
  round();
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

void SipHasher13::round() {
  v0_ += v1_;
  v1_ = rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = rotl(v0_, 32);
  v2_ += v3_;
  v3_ = rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = rotl(v2_, 32);
}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  round();
  v0_ ^= m;
}

std::string compute_expression_hash(std::string_view expression) {
  SipHasher13 hasher(0, 0);
  hasher.write(remove_white_space(expression));
  hasher.write_byte(0xFF);  // terminates the text so that prefixes hash differently
  return fmt::format("{:016x}", hasher.finish());
}

std::uint64_t sip_hash_13(std::string_view bytes) {
  SipHasher13 hasher(0, 0);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace signalyard::common
