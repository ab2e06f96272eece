// Base64 text (RFC 4648, standard alphabet with "=" padding).
#pragma once

#include <string>
#include <string_view>

namespace signalyard::common {

std::string base64_encode(std::string_view bytes);

}  // namespace signalyard::common
