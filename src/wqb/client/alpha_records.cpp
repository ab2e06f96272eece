/*
 * Entry points that turn JSON into alpha records: the text and value readers only pick the record
 * type, while the field tables in the header drive the reading and call read_lenient_float for a
 * check's limit and value.
 */
#include "wqb/client/alpha_records.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <system_error>

#include "common/float_literal.h"
#include "common/unicode.h"

namespace signalyard::wqb::client {

std::optional<double> read_lenient_float(const nlohmann::json& value) {
  // Integers are converted too, so one beyond 2^53 may lose its lowest digits.
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  return common::parse_float_literal(common::trim_white_space(value.get_ref<const std::string&>()));
}

common::Result<AlphaItemDto> read_alpha_item_dto(std::string_view text) {
  return json::read_text<AlphaItemDto>(text);
}

common::Result<AlphaItemDto> read_alpha_item_value(const nlohmann::json& value) {
  return json::read_value<AlphaItemDto>(value);
}

common::Result<std::vector<AlphaCheckDto>> read_alpha_check_list(std::string_view text) {
  return json::read_text<std::vector<AlphaCheckDto>>(text);
}

}  // namespace signalyard::wqb::client
