// Writing JSON: compact text, record keys in table order, floats in their shortest form.
//
//   std::string body = json::write(record);          // a record, list, map, scalar or json value
//   nlohmann::ordered_json v = json::to_value(record); // to embed in a hand-built result
//   std::string text = json::dump(v);
//
// Rules:
// - no white space; keys of a record in the order of its field table (json/record.h);
//   an empty optional is written as null unless its field says omit_if_none();
// - integers in decimal; floats as format_float() gives them; NaN and infinities as null;
// - strings escaped as \" \\ \n \r \t \b \f and \u00XX (lowercase hex) for the other control
//   characters; everything else, "/" and non-ASCII included, is written as it is. Bytes that
//   are not valid UTF-8 become U+FFFD, so writing never fails.
// Always serialise with dump()/write(), not nlohmann's dump(): that one throws on invalid
// UTF-8 and writes floats differently.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/json/record.h"

namespace signalyard::common::json {

// The shortest text that reads back as the same double, in JSON: decimal notation with at
// least one fractional digit when 1e-5 <= |x| < 1e16 ("1.0", "100.0", "0.08", "-0.0"),
// otherwise scientific with a bare exponent ("1e16", "1.5e-7", "1.2345e20").
// Not a number: "NaN", "inf", "-inf" (dump() writes those as null).
std::string format_float(double x);

// The float form of query strings: the shortest text that reads back as the same double,
// never with an exponent and without a fraction when whole ("1", "0.08", "-0.5",
// "100000000000000000000"). Not a number: "NaN", "inf", "-inf".
std::string format_query_float(double x);

// Appends `text` as a quoted JSON string (escaped as described above).
void append_quoted(std::string& out, std::string_view text);

// Compact JSON text of a value. Objects of nlohmann::json come out in key order, those of
// ordered_json in insertion order.
std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);
void dump_to(std::string& out, const nlohmann::json& value);
void dump_to(std::string& out, const nlohmann::ordered_json& value);

template <class T>
nlohmann::ordered_json to_value(const T& value);

namespace detail {

// The number forms of dump(): integers in decimal, a float by format_float() or null when it is
// not finite.
void append_integer(std::string& out, std::int64_t value);
void append_integer(std::string& out, std::uint64_t value);
void append_double(std::string& out, double value);

// The members of an ordered_json object as a plain vector: keys known to be distinct are
// appended without ordered_map's linear search.
inline nlohmann::ordered_json::object_t::Container& members_of(nlohmann::ordered_json& object) {
  return object.get_ref<nlohmann::ordered_json::object_t&>();
}

template <class T>
nlohmann::ordered_json record_to_value(const T& rec) {
  const auto def = record_def<T>();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto& object = members_of(out);
  def.for_each([&](const auto& field) {
    using M = typename std::remove_cvref_t<decltype(field)>::member_type;
    const M& member = rec.*field.member;
    if constexpr (is_optional_v<M>) {
      if (!member.has_value() && field.omit_none) return;
    }
    object.emplace_back(std::string(field.name), to_value(member));
  });
  return out;
}

}  // namespace detail

// A value as nlohmann::ordered_json: records by their field tables, std::optional (empty ->
// null), std::vector, std::map<std::string, T>, std::variant (the held alternative), strings,
// bool, integers, floats and nlohmann json values.
template <class T>
nlohmann::ordered_json to_value(const T& value) {
  using nlohmann::ordered_json;
  if constexpr (std::is_same_v<T, ordered_json>) {
    return value;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return ordered_json(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return ordered_json(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return ordered_json(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return ordered_json(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return ordered_json(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return ordered_json(std::string(std::string_view(value)));
  } else if constexpr (is_optional_v<T>) {
    if (!value.has_value()) return ordered_json(nullptr);
    return to_value(*value);
  } else if constexpr (is_vector_v<T>) {
    ordered_json out = ordered_json::array();
    for (const auto& element : value) out.push_back(to_value(element));
    return out;
  } else if constexpr (is_string_map_v<T>) {
    ordered_json out = ordered_json::object();
    auto& object = detail::members_of(out);
    for (const auto& [key, element] : value) object.emplace_back(key, to_value(element));
    return out;
  } else if constexpr (is_variant_v<T>) {
    return std::visit([](const auto& held) { return to_value(held); }, value);
  } else if constexpr (JsonRecord<T>) {
    return detail::record_to_value(value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: give it a field table");
  }
}

// Appends the compact JSON text of any value to_value() accepts, written straight from the
// value (no ordered_json in between): the same text as dump(to_value(value)).
template <class T>
void write_to(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    dump_to(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    detail::append_integer(out, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    detail::append_integer(out, static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    detail::append_double(out, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_quoted(out, std::string_view(value));
  } else if constexpr (is_optional_v<T>) {
    if (value.has_value()) {
      write_to(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (is_vector_v<T>) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      write_to(out, element);
    }
    out += ']';
  } else if constexpr (is_string_map_v<T>) {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ',';
      first = false;
      append_quoted(out, key);
      out += ':';
      write_to(out, element);
    }
    out += '}';
  } else if constexpr (is_variant_v<T>) {
    std::visit([&](const auto& held) { write_to(out, held); }, value);
  } else if constexpr (JsonRecord<T>) {
    const auto def = record_def<T>();
    out += '{';
    bool first = true;
    def.for_each([&](const auto& field) {
      using M = typename std::remove_cvref_t<decltype(field)>::member_type;
      const M& member = value.*field.member;
      if constexpr (is_optional_v<M>) {
        if (!member.has_value() && field.omit_none) return;
      }
      if (!first) out += ',';
      first = false;
      append_quoted(out, field.name);
      out += ':';
      write_to(out, member);
    });
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: give it a field table");
  }
}

// Compact JSON text of any value to_value() accepts.
template <class T>
std::string write(const T& value) {
  std::string out;
  write_to(out, value);
  return out;
}

}  // namespace signalyard::common::json
