// Filtered, sorted and paged reads of the local alpha library.
#pragma once

#include <string>
#include <string_view>

namespace signalyard::app_service::alphas {

// For LIKE ... ESCAPE '\': every backslash doubled, then "%" and "_" each preceded by a
// backslash, so the text matches itself literally.
std::string escape_like_pattern(std::string_view text);

}  // namespace signalyard::app_service::alphas
