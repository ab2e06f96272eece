// Strict reading of JSON records, from text or from a parsed nlohmann::json value.
//
// A record is a plain struct plus a field table, written once next to the struct:
//
//   struct AlphaRegularDto {
//     std::optional<std::string> code;
//     std::optional<std::string> description;
//     std::optional<std::int32_t> operator_count;
//   };
//   inline auto json_record(json::Tag<AlphaRegularDto>) {  // same namespace as the struct
//     using R = AlphaRegularDto;
//     return json::record<R>("AlphaRegularDto",
//                            json::field("code", &R::code),
//                            json::field("description", &R::description),
//                            json::field("operatorCount", &R::operator_count));
//   }
//
//   Result<AlphaRegularDto> r = json::read_text<AlphaRegularDto>(body);   // from text
//   Result<AlphaRegularDto> v = json::read_value<AlphaRegularDto>(value); // from a json value
//   Result<std::vector<AlphaRegularDto>> list = json::read_text<std::vector<AlphaRegularDto>>(s);
//   std::string out = json::write(*r);  // common/json/writer.h, same table, keys in table order
//
// (`namespace json = signalyard::common::json;`.) A list read element by element from a
// response (say the `results` of a page) is a std::vector field of the page's own record.
// Field options, chained after field(...):
//   .or_default()      a missing key is no error: the member keeps the value a
//                      default-constructed record gives it (e.g. an empty list); in the array
//                      form the array may end before this position
//   .read_with(fn)     custom reader for lenient fields: fn(const nlohmann::json&) returns the
//                      member's type or Result<member type>; it sees every value, null included
//   .omit_if_none()    writing only: an empty optional leaves the key out
//
// Member types: bool, every integer type, double, float, std::string, nlohmann::json (any
// value kept as it is), std::optional<T>, std::vector<T>, std::map<std::string, T>,
// std::variant<A, B, ...> and records with a table. The table may be a hidden friend instead
// of a namespace function.
//
// Rules (the same from text and from a value, except where noted):
// - A record is a JSON object; keys are compared exactly; keys outside the table are skipped
//   (also when repeated). A table key given twice is an error ("duplicate field `name`") when
//   reading text, even when the first value was null; a parsed value has already kept the
//   last of repeated keys.
// - std::optional: a missing key or null gives none. Any other member type is required: a
//   missing key is "missing field `name`" (checked in table order after the whole object),
//   null is an invalid type — unless the field has or_default().
// - A value of another JSON type fails ("invalid type: string \"5\", expected i32"); nothing
//   is converted except by a custom reader. Integers take only JSON numbers written without
//   fraction and exponent within the type's range ("invalid value: integer `2147483648`,
//   expected i32"); floats take any JSON number.
// - Array form: a record may come as a JSON array of its fields in table order. A shorter
//   array fails at the first missing position without or_default() ("invalid length 1,
//   expected struct AlphaRegularDto with 3 elements"); a longer one fails ("trailing
//   characters" from text, "invalid length 4, expected fewer elements in array" from a value).
// - std::variant: the value's JSON type picks the first alternative that takes it (a string
//   the std::string one, an object or array a record, a number a numeric one, ...), which then
//   reads it by its own rules (so a key repeated inside a record alternative fails in text).
//   Null fits only where the variant is wrapped in std::optional. A value no alternative takes
//   fails ("invalid type: integer `5`, expected a string or struct UserDto").
// - A record or list is read whole or not at all.
// - Text: one JSON document, only white space after it ("trailing characters"); strings must
//   be valid UTF-8; arrays and objects may nest 127 levels, the 128th fails with "recursion
//   limit exceeded" (no recursion beyond that, whatever the input).
// - Messages: the field path (when not at the top), the reader's message and, for text, the
//   place where reading stopped, e.g.
//   "regular.operatorCount: invalid type: floating point `2.5`, expected i32 at line 1
//   column 31". Lines count from 1; the column counts the bytes of that line up to and
//   including the byte where reading stopped (0 for an empty document).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"

namespace signalyard::common::json {

// Arrays and objects nested this deep fail (the outermost counts as level 1).
inline constexpr int kRecursionLimit = 128;

// Parses one JSON document strictly (syntax, UTF-8, nesting limit, only white space after it).
// Repeated keys keep the last value. Non-negative integers become number_unsigned, negative
// ones number_integer, integers beyond 64 bits and numbers with fraction or exponent
// number_float.
Result<nlohmann::json> parse_value(std::string_view text);

// The reader's short description of a value: null, boolean `true`, integer `5`,
// floating point `2.5`, string "x", sequence, map.
std::string describe(const nlohmann::json& value);

// "invalid type: {describe(value)}, expected {expected}", for custom readers.
Error invalid_type(const nlohmann::json& value, std::string_view expected);

template <class T>
Result<T> read_text(std::string_view text);
template <class T>
Result<T> read_value(const nlohmann::json& value);

}  // namespace signalyard::common::json

// The reading machinery behind read_text and read_value (uses the declarations above).
#include "common/json/detail/reader.h"

namespace signalyard::common::json {

// Reads one JSON document holding a T; only white space may follow it.
template <class T>
Result<T> read_text(std::string_view text) {
  detail::TextCursor cursor(text);
  auto r = detail::read_text_any<T>(cursor);
  if (!r) return tl::unexpected(detail::to_error(r.error(), &text));
  if (auto st = cursor.finish(); !st) return tl::unexpected(detail::to_error(st.error(), &text));
  return std::move(*r);
}

// Reads a T from a parsed value with the same rules (no positions in messages).
template <class T>
Result<T> read_value(const nlohmann::json& value) {
  auto r = detail::read_value_any<T>(value);
  if (!r) return tl::unexpected(detail::to_error(r.error(), nullptr));
  return std::move(*r);
}

}  // namespace signalyard::common::json
