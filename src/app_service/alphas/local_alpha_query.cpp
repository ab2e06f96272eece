/*
 * Escapes LIKE wildcards in a single pass, so added backslashes are not escaped again: 5%_ becomes
 * 5\%\_.
 */
#include "app_service/alphas/local_alpha_query.h"

namespace signalyard::app_service::alphas {

std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace signalyard::app_service::alphas
