// The expression hash that keys pools, run expressions and local alphas.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace signalyard::common {

// SipHash with one compression round per message word and three finalisation rounds, fed
// byte by byte. Other keys than the expression hash's (other byte strings under the same
// zero keys) use it directly:
//   SipHasher13 h(0, 0); h.write(id); h.write_byte(0xFF); std::uint64_t v = h.finish();
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1);

  void write(std::string_view bytes) {
    for (const char ch : bytes) push(static_cast<unsigned char>(ch));
  }
  void write_byte(unsigned char byte) { push(byte); }
  // The value as little-endian bytes.
  void write_u32_le(std::uint32_t value);
  void write_u64_le(std::uint64_t value);

  // REQUIRES: called once, after the last write.
  std::uint64_t finish();

 private:
  void round();
  void compress(std::uint64_t m);
  void push(unsigned char byte) {
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * (total_ % 8));
    ++total_;
    if (total_ % 8 == 0) {  // a full little-endian word
      compress(tail_);
      tail_ = 0;
    }
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::uint64_t total_ = 0;
};

// Every Unicode White_Space character removed, then SipHash-1-3 (keys 0, 0) over the
// UTF-8 bytes followed by one 0xFF byte, as 16 lowercase hex digits.
std::string compute_expression_hash(std::string_view expression);

// SipHash-1-3 with both keys zero over `bytes` as given.
std::uint64_t sip_hash_13(std::string_view bytes);

}  // namespace signalyard::common
