// Unicode White_Space handling and lossy UTF-8 decoding.
#pragma once

#include <string>
#include <string_view>

namespace signalyard::common {

// The Unicode White_Space property (25 code points).
bool is_unicode_white_space(char32_t c);

// Leading and trailing White_Space removed. Input is UTF-8; invalid bytes are kept as they are.
std::string_view trim_white_space(std::string_view text);

// Every White_Space character removed, wherever it stands.
std::string remove_white_space(std::string_view text);

// Valid UTF-8 with every invalid sequence replaced by U+FFFD (as WHATWG's decoder does).
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace signalyard::common
