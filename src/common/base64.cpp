#include "common/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace signalyard::common {

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length, so long inputs go in whole 3-byte groups.
  constexpr std::size_t kChunk = 3 * 1024;
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  unsigned char buffer[4 * (kChunk / 3) + 1];
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kChunk);
    const int written = EVP_EncodeBlock(
        buffer, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(written));
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace signalyard::common
