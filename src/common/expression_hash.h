// The expression hash that keys pools, run expressions and local alphas.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace signalyard::common {

// Every Unicode White_Space character removed, then SipHash-1-3 (keys 0, 0) over the
// UTF-8 bytes followed by one 0xFF byte, as 16 lowercase hex digits.
std::string compute_expression_hash(std::string_view expression);

// SipHash-1-3 with both keys zero over `bytes` as given.
std::uint64_t sip_hash_13(std::string_view bytes);

}  // namespace signalyard::common
