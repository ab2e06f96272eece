// One decimal floating-point literal read as a double: BRAIN's numbers sent as texts (check
// limits, PnL values) and the Retry-After header use the same grammar.
#pragma once

#include <optional>
#include <string_view>

namespace signalyard::common {

// One decimal floating-point literal, the whole text: an optional sign, then digits with an
// optional point and fraction (at least one digit) and an optional exponent, or inf,
// infinity or nan in any letter case. The nearest double (infinite when the literal is
// beyond the range of a double), or none when the text is anything else. Nothing is trimmed.
std::optional<double> parse_float_literal(std::string_view text);

}  // namespace signalyard::common
