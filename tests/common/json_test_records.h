// Small records shaped like the platform's responses, for the JSON reader and writer tests.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/writer.h"

namespace signalyard::common::json_test {

namespace json = signalyard::common::json;

// The three members are optional but have no default: an object may omit any of their keys, while
// an array must hold three elements.
struct Regular {
  std::optional<std::string> code;
  std::optional<std::string> description;
  std::optional<std::int32_t> operator_count;
  friend bool operator==(const Regular&, const Regular&) = default;
};
// The quoted names are the JSON keys, matched exactly, so operatorCount fills operator_count. The
// order of the fields also sets their positions in the array form, so moving one changes how
// arrays are read.
inline auto json_record(json::Tag<Regular>) {
  return json::record<Regular>("Regular", json::field("code", &Regular::code),
                               json::field("description", &Regular::description),
                               json::field("operatorCount", &Regular::operator_count));
}

struct Named {
  std::optional<std::string> id;
  std::optional<std::string> name;
  friend bool operator==(const Named&, const Named&) = default;
};
inline auto json_record(json::Tag<Named>) {
  return json::record<Named>("Named", json::field("id", &Named::id),
                             json::field("name", &Named::name));
}

// A lenient float: numbers, and texts holding one decimal literal (surrounding blanks
// allowed); anything else is none, never an error.
inline std::optional<double> lenient_float(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  // The view points into the string held by v, so trimming copies nothing; it must not outlive v.
  std::string_view s = v.get_ref<const std::string&>();
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // std::from_chars does not accept a leading plus sign, so "+2" would otherwise become none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double out = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  // Parsing must use up the whole text. "5%" yields 5 but stops at the percent sign, so the result
  // is none; a number outside the range of double sets ec and is none too.
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

struct Check {
  std::optional<std::string> name;
  std::optional<std::string> result;
  std::optional<double> limit;
  std::optional<double> value;
  std::optional<std::string> date;
  std::optional<std::string> message;
  std::optional<std::vector<Named>> competitions;
  friend bool operator==(const Check&, const Check&) = default;
};
inline auto json_record(json::Tag<Check>) {
  using C = Check;
  // or_default() lets limit and value be absent, as a missing key or as missing trailing
  // positions. The later fields have no default, so an array must still reach competitions.
  return json::record<C>("Check", json::field("name", &C::name), json::field("result", &C::result),
                         json::field("limit", &C::limit).read_with(lenient_float).or_default(),
                         json::field("value", &C::value).read_with(lenient_float).or_default(),
                         json::field("date", &C::date), json::field("message", &C::message),
                         json::field("competitions", &C::competitions));
}

struct Block {
  std::optional<double> sharpe;
  std::optional<std::int64_t> long_count;
  std::vector<Check> checks;
  friend bool operator==(const Block&, const Block&) = default;
};
// checks is a plain vector: a missing key leaves it empty, but an explicit null is an error. Being
// last, it can be left off an array, so [1.5, 2] is a complete Block.
inline auto json_record(json::Tag<Block>) {
  return json::record<Block>("Block", json::field("sharpe", &Block::sharpe),
                             json::field("longCount", &Block::long_count),
                             json::field("checks", &Block::checks).or_default());
}

// id and tags are the required members, being neither optional nor defaulted.
struct Item {
  std::string id;
  std::optional<Regular> regular;
  std::optional<bool> favorite;
  std::vector<std::string> tags;
  std::optional<Block> is;
  // Keeps whatever JSON the key holds without giving it a type; null still becomes none.
  std::optional<nlohmann::json> team;
  std::optional<std::map<std::string, std::int32_t>> counts;
  friend bool operator==(const Item&, const Item&) = default;
};
inline auto json_record(json::Tag<Item>) {
  using I = Item;
  return json::record<I>("Item", json::field("id", &I::id), json::field("regular", &I::regular),
                         json::field("favorite", &I::favorite), json::field("tags", &I::tags),
                         json::field("is", &I::is), json::field("team", &I::team),
                         json::field("counts", &I::counts));
}

}  // namespace signalyard::common::json_test
