// Case mapping of region, universe and similar setting texts as the platform compares them.
#pragma once

#include <string>
#include <string_view>

namespace signalyard::app_service {

// Full Unicode case mapping of the whole text ("ß" becomes "SS"): no trimming, no language
// rules.
std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);

}  // namespace signalyard::app_service
