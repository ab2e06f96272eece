// The expression hash that keys pools, run expressions and local alphas.
#pragma once

#include <string>
#include <string_view>

namespace signalyard::common {

// Every Unicode White_Space character removed, then SipHash-1-3 (keys 0, 0) over the
// UTF-8 bytes followed by one 0xFF byte, as 16 lowercase hex digits.
std::string compute_expression_hash(std::string_view expression);

}  // namespace signalyard::common
