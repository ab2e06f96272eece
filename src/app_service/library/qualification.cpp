/*
 * Spells a threshold as an SQL number literal.
 */
#include "app_service/library/qualification.h"

#include <fmt/format.h>

namespace signalyard::app_service::qualification {

std::string sql_number(double value) {
  std::string text = fmt::format("{}", value);
  // Text such as "70" becomes "70.0"; a point or exponent leaves it unchanged.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace signalyard::app_service::qualification
