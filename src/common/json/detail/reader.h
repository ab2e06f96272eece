// The strict JSON reader's machinery: the text cursor, number checks, the per-type readers
// and the record readers. Only common/json/reader.h includes this file, after its own
// declarations; nothing else uses the names in json::detail.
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

namespace detail {

// The largest size_t, which no offset into a real text can reach, so it can mark an error that has
// no place yet.
inline constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

// An error on its way out of nested readers. The innermost reader creates it, and each enclosing
// field, map entry or array element adds one path segment as it returns.
struct ReadError {
  ReadError() = default;
  explicit ReadError(std::string text, std::size_t at = kNoPosition)
      : message(std::move(text)), position(at) {}

  std::string message;
  std::size_t position = kNoPosition;  // byte offset in the text; none for values
  std::vector<std::string> path;       // innermost segment first
};

// Readers report failure by return value, so each call is checked and its error passed on by hand.
// Failure converts to a ReadResult of any type, which lets one helper serve readers with different
// results.
template <class T>
using ReadResult = tl::expected<T, ReadError>;
using ReadStatus = tl::expected<void, ReadError>;
using Failure = tl::unexpected<ReadError>;

// Makes an error without a position. In the text form the caller has to pass it through
// TextCursor::locate, or the place is lost.
inline Failure failure(std::string message) { return Failure(ReadError{std::move(message)}); }

// Copies the name into the path, so a view of a key may expire afterwards. For a fault in field b
// of field a, "b" is pushed first and "a" second, which is why the path has to be read backwards.
inline Failure in_field(ReadError error, std::string_view name) {
  error.path.emplace_back(name);
  return Failure(std::move(error));
}

// Array positions go into the same path as field names, written as "[2]" for the third element.
inline Failure at_index(ReadError error, std::size_t index) {
  error.path.push_back(fmt::format("[{}]", index));
  return Failure(std::move(error));
}

// Turns a read error into the error callers see; `text` is null for the value form.
Error to_error(const ReadError& error, const std::string_view* text);

// A number before it is fitted to the member's type. Only the one of u, i and f that `kind` names
// holds the value; the other two keep their zero.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // Integers are accepted where a floating-point member is expected. Above 2^53 a double cannot
  // hold every integer, so large values may be rounded.
  double as_double() const {
    switch (kind) {
      case Kind::kUnsigned:
        return static_cast<double>(u);
      case Kind::kSigned:
        return static_cast<double>(i);
      case Kind::kFloat:
        break;
    }
    return f;
  }
};

std::string describe_number(const Number& n);
// An empty result is what makes the value form report an invalid type instead of reading a number.
std::optional<Number> number_of(const nlohmann::json& value);

// The name follows from size and signedness, not from the C++ spelling, so two types of equal
// width and sign give the same message.
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  if constexpr (sizeof(I) == 1) return s ? "i8" : "u8";
  if constexpr (sizeof(I) == 2) return s ? "i16" : "u16";
  if constexpr (sizeof(I) == 4) return s ? "i32" : "u32";
  if constexpr (sizeof(I) == 8) return s ? "i64" : "u64";
  return s ? "i128" : "u128";
}

template <class I>
ReadResult<I> integer_from(const Number& n) {
  using Limits = std::numeric_limits<I>;
  bool in_range = false;
  switch (n.kind) {
    case Number::Kind::kFloat:
      return failure(
          fmt::format("invalid type: {}, expected {}", describe_number(n), integer_name<I>()));
    case Number::Kind::kUnsigned:
      // Compares in 64 bits before narrowing. For a u8 the limit is 255, so 300 is refused here,
      // whereas a plain cast would have turned it into 44.
      in_range = n.u <= static_cast<std::uint64_t>(Limits::max());
      if (in_range) return static_cast<I>(n.u);
      break;
    case Number::Kind::kSigned:
      if constexpr (std::is_signed_v<I>) {
        in_range = n.i >= static_cast<std::int64_t>(Limits::min()) &&
                   n.i <= static_cast<std::int64_t>(Limits::max());
      } else {
        // The sign is tested first because the cast to unsigned would turn -1 into the largest
        // 64-bit number, which would pass as a u64.
        in_range = n.i >= 0 && static_cast<std::uint64_t>(n.i) <= Limits::max();
      }
      if (in_range) return static_cast<I>(n.i);
      break;
  }
  return failure(
      fmt::format("invalid value: {}, expected {}", describe_number(n), integer_name<I>()));
}

template <class T>
inline constexpr bool is_json_value_v = std::is_same_v<T, nlohmann::json>;

// Leaves out bool and the character types, which are integral in C++ but not numbers in JSON.
// signed char and unsigned char remain, so the 8-bit integer types are read as numbers.
template <class T>
inline constexpr bool is_integer_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

// Looks through optionals, vectors, maps and variants down to the innermost types. The two
// dispatchers assert it, so an unsupported member fails to compile with one clear message. A new
// kind of type needs a branch here, in takes_kind, in expected_of and in both dispatchers.
template <class T>
constexpr bool readable() {
  if constexpr (std::is_same_v<T, bool> || is_integer_v<T> || std::is_floating_point_v<T> ||
                std::is_same_v<T, std::string> || is_json_value_v<T> || JsonRecord<T>) {
    return true;
  } else if constexpr (is_optional_v<T> || is_vector_v<T>) {
    return readable<typename T::value_type>();
  } else if constexpr (is_string_map_v<T>) {
    return readable<typename T::mapped_type>();
  } else if constexpr (is_variant_v<T>) {
    return []<class... Ts>(std::type_identity<std::variant<Ts...>>) {
      return (readable<Ts>() && ...);
    }(std::type_identity<T>{});
  } else {
    return false;
  }
}

// Text form: a cursor over one JSON document.
class TextCursor {
 public:
  // Keeps a view only, so the text must outlive the cursor.
  explicit TextCursor(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }

  // The next byte after JSON white space (skipped), or -1 at the end.
  int peek_nonws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // The cast keeps bytes from 0x80 upwards positive. Where char is signed, a 0xFF byte would
      // otherwise come back as -1 and look like the end of the text.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  // Has no bounds check, so call it only after peek_nonws has returned a byte.
  void bump() { ++pos_; }

  // An error at the last consumed byte, or at the peeked byte.
  ReadError error(std::string message) const { return ReadError{std::move(message), pos_}; }
  // pos_ counts the consumed bytes, so the peeked byte is number pos_ + 1. At the end of the text
  // there is no such byte and the position stays at the text's length.
  ReadError peek_error(std::string message) const {
    return ReadError{std::move(message), pos_ < text_.size() ? pos_ + 1 : pos_};
  }
  // Gives a position-less error (from a shared conversion or a custom reader) this place.
  ReadError locate(ReadError e) const {
    // A position that is already set wins, since it was recorded closer to the fault.
    if (e.position == kNoPosition) e.position = pos_;
    return e;
  }

  // Nesting: call enter() at '[' or '{' before consuming it, leave() after the closing byte.
  ReadStatus enter() {
    // The counter drops before the test, so a limit of n allows n - 1 open levels: with 3, the
    // third enter() fails. This bounds the recursion of the readers and with it the stack used by
    // deeply nested input.
    if (--remaining_depth_ == 0) return Failure(peek_error("recursion limit exceeded"));
    return {};
  }
  // Gives back the level taken by enter(). The readers below skip it when they return an error, so
  // a cursor is not fit for further reading after a failure.
  void leave() { ++remaining_depth_; }

  // Reads a string whose opening quote is next. The view stays valid until the next string.
  ReadResult<std::string_view> parse_string();
  // Reads a number whose first byte ('-' or a digit) is next.
  ReadResult<Number> parse_number();
  // Reads true, false or null (first byte next); `word` is the whole literal.
  ReadStatus parse_literal(std::string_view word);
  // Reads any value into a json (duplicate keys: last wins).
  ReadResult<nlohmann::json> parse_value();
  // Reads and drops any value; it must still be well-formed.
  ReadStatus skip_value();

  // Object members, after the '{' was consumed: true with the key when one follows (colon
  // not yet read), false when the closing '}' was consumed.
  ReadResult<bool> next_key(bool& first, std::string_view& key);
  // Has to come between next_key and the reading of the member's value, for unknown members as
  // well.
  ReadStatus object_colon();
  // Array elements, after the '[' was consumed: true when an element follows, false when the
  // closing ']' was consumed.
  ReadResult<bool> next_element(bool& first);
  // After the last field of a record in array form: the closing ']' must follow.
  ReadStatus end_fixed_array();

  // "invalid type: {found}, expected {expected}" for the value that is next (scalars are
  // read to describe them; a malformed value gives its syntax error instead).
  ReadError invalid_type(std::string_view expected);

  // Only white space may follow the document.
  ReadStatus finish();

 private:
  ReadStatus skip_value_at(int c);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kRecursionLimit;
  std::string scratch_;
};

// Both dispatchers are declared ahead because the readers call each other in a circle: dispatcher,
// record reader, field reader and back to the dispatcher for the member's type.
template <class T>
ReadResult<T> read_text_any(TextCursor& c);
template <class T>
ReadResult<T> read_value_any(const nlohmann::json& v);

inline ReadError value_invalid_type(const nlohmann::json& v, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

// `index` is the first required position left unfilled, counted from zero. With 1 and a record P
// of two fields the text is "invalid length 1, expected struct P with 2 elements".
inline std::string invalid_length_message(std::size_t index, std::string_view record,
                                          std::size_t size) {
  return fmt::format("invalid length {}, expected struct {} with {} element{}", index, record, size,
                     size == 1 ? "" : "s");
}

// The JSON type of a value, as far as choosing a variant's alternative needs it.
enum class JsonKind { kNull, kBoolean, kNumber, kString, kArray, kObject, kNone };

// Judges by the first byte alone and consumes nothing. A misspelt literal such as "nul" still
// counts as null here, and the reader chosen for it has to report the fault. The end of the text,
// -1, gives kNone.
inline JsonKind kind_at(int ch) {
  switch (ch) {
    case 'n':
      return JsonKind::kNull;
    case 't':
    case 'f':
      return JsonKind::kBoolean;
    case '"':
      return JsonKind::kString;
    case '[':
      return JsonKind::kArray;
    case '{':
      return JsonKind::kObject;
    default:
      return ch == '-' || (ch >= '0' && ch <= '9') ? JsonKind::kNumber : JsonKind::kNone;
  }
}

// kNone is left for the library's binary and discarded values, which have no JSON type.
inline JsonKind kind_of(const nlohmann::json& v) {
  if (v.is_null()) return JsonKind::kNull;
  if (v.is_boolean()) return JsonKind::kBoolean;
  if (v.is_number()) return JsonKind::kNumber;
  if (v.is_string()) return JsonKind::kString;
  if (v.is_array()) return JsonKind::kArray;
  if (v.is_object()) return JsonKind::kObject;
  return JsonKind::kNone;
}

// Whether a member of type T reads values of this JSON type (its reader may still refuse the
// value itself, e.g. an integer out of range).
template <class T>
constexpr bool takes_kind(JsonKind k) {
  if constexpr (std::is_same_v<T, bool>) {
    return k == JsonKind::kBoolean;
  } else if constexpr (is_integer_v<T> || std::is_floating_point_v<T>) {
    return k == JsonKind::kNumber;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return k == JsonKind::kString;
  } else if constexpr (is_json_value_v<T>) {
    return k != JsonKind::kNone;
  } else if constexpr (is_optional_v<T>) {
    // Null belongs to the optional itself, so in a variant an optional alternative also claims
    // null.
    return k == JsonKind::kNull || takes_kind<typename T::value_type>(k);
  } else if constexpr (is_vector_v<T>) {
    return k == JsonKind::kArray;
  } else if constexpr (is_string_map_v<T>) {
    return k == JsonKind::kObject;
  } else if constexpr (is_variant_v<T>) {
    return []<class... Ts>(std::type_identity<std::variant<Ts...>>, JsonKind kind) {
      return (takes_kind<Ts>(kind) || ...);
    }(std::type_identity<T>{}, k);
  } else {
    // Because arrays count as well, a record listed before a vector in a variant takes every
    // array, and the vector is never chosen.
    return k == JsonKind::kObject || k == JsonKind::kArray;  // a record, in either form
  }
}

// What a member of type T expects, for "invalid type: ..., expected {}".
template <class T>
std::string expected_of() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "f32" : "f64";
  } else if constexpr (is_integer_v<T>) {
    return std::string(integer_name<T>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (is_json_value_v<T>) {
    return "any value";
  } else if constexpr (is_optional_v<T>) {
    // The text names only the inner type, so a message does not mention that null would have been
    // accepted.
    return expected_of<typename T::value_type>();
  } else if constexpr (is_vector_v<T>) {
    return "a sequence";
  } else if constexpr (is_string_map_v<T>) {
    return "a map";
  } else if constexpr (is_variant_v<T>) {
    return []<class... Ts>(std::type_identity<std::variant<Ts...>>) {
      std::vector<std::string> names{expected_of<Ts>()...};
      std::string out;
      for (std::size_t i = 0; i < names.size(); ++i) {
        // Puts " or " before the last name and ", " before the others, so three alternatives read
        // like "a boolean, a string or a map".
        if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
        out += names[i];
      }
      return out;
    }(std::type_identity<T>{});
  } else {
    return fmt::format("struct {}", record_def<T>().name);
  }
}

// A variant is read as its first alternative that takes the value's JSON type.
template <class V>
constexpr std::size_t alternative_for(JsonKind k) {
  return []<std::size_t... Is>(std::index_sequence<Is...>, JsonKind kind) {
    // Starts at the number of alternatives, which means that none fits. The fold over || stops at
    // the first match, so the order of alternatives decides. A number goes to the first numeric
    // alternative, and no later one is tried if that one refuses it.
    std::size_t found = sizeof...(Is);
    (void)((takes_kind<std::variant_alternative_t<Is, V>>(kind) ? (found = Is, true) : false) ||
           ...);
    return found;
  }
  (std::make_index_sequence<std::variant_size_v<V>>{}, k);
}

// Reads alternative number `index` of V with `read` (a generic lambda taking the
// alternative's type as std::type_identity and returning its ReadResult).
template <class V, class F>
ReadResult<V> read_alternative(std::size_t index, const F& read) {
  // A placeholder that is overwritten once an alternative matches. The index must be below the
  // number of alternatives, which both callers check first; otherwise this blank error would be
  // returned.
  ReadResult<V> out = Failure(ReadError{});
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (void)((index == Is ? (out = read(std::type_identity<std::variant_alternative_t<Is, V>>{})
                                     .map([](auto&& alt) {
                                       // Building by index, not by type, keeps the chosen
                                       // alternative even when two alternatives have the same type
                                       // or convert into each other.
                                       return V(std::in_place_index<Is>, std::move(alt));
                                     }),
                           true)
                        : false) ||
           ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
  return out;
}

// Applies a custom reader's result to a member.
template <class M, class F>
ReadStatus apply_hook(const F& hook, const nlohmann::json& raw, M& member) {
  using R = std::invoke_result_t<const F&, const nlohmann::json&>;
  // A hook that returns Result may refuse a value, and its full error text becomes the read
  // error's message. A hook that returns anything convertible to the member cannot report failure
  // this way.
  if constexpr (std::is_same_v<R, Result<M>>) {
    Result<M> r = hook(raw);
    if (!r) return failure(r.error().full_text());
    member = std::move(*r);
  } else {
    static_assert(std::is_convertible_v<R, M>,
                  "a custom reader returns the member's type or Result<member type>");
    member = hook(raw);
  }
  return {};
}

// Reads one member and stores it only on success. A hook works on a json value, so the text is
// first parsed into one. Without a hook the member is read straight from the text.
template <class Rec, class F>
ReadStatus read_field_text(TextCursor& c, const F& field, Rec& rec) {
  using M = typename F::member_type;
  if constexpr (F::has_hook) {
    auto raw = c.parse_value();
    if (!raw) return in_field(std::move(raw.error()), field.name);
    auto st = apply_hook(field.hook, *raw, rec.*field.member);
    // The hook knows nothing of the text, so its error gets the cursor's place, which by then lies
    // behind the parsed value.
    if (!st) return in_field(c.locate(std::move(st.error())), field.name);
  } else {
    auto r = read_text_any<M>(c);
    if (!r) return in_field(std::move(r.error()), field.name);
    rec.*field.member = std::move(*r);
  }
  return {};
}

// The counterpart for a parsed json value. There is no cursor to locate an error with, so the path
// is all that tells where it happened.
template <class Rec, class F>
ReadStatus read_field_value(const nlohmann::json& v, const F& field, Rec& rec) {
  using M = typename F::member_type;
  if constexpr (F::has_hook) {
    auto st = apply_hook(field.hook, v, rec.*field.member);
    if (!st) return in_field(std::move(st.error()), field.name);
  } else {
    auto r = read_value_any<M>(v);
    if (!r) return in_field(std::move(r.error()), field.name);
    rec.*field.member = std::move(*r);
  }
  return {};
}

// After an object: the first field that is required and was not seen, if any.
template <class Def, std::size_t N>
std::optional<std::string_view> first_missing(const Def& def, const std::array<bool, N>& seen) {
  std::optional<std::string_view> missing;
  std::size_t i = 0;
  def.for_each([&](const auto& field) {
    using M = typename std::remove_cvref_t<decltype(field)>::member_type;
    // An optional member may be absent without being marked as defaulted, and it keeps the value
    // that Rec{} gave it. The first gap in table order is reported, whatever the order in the
    // input.
    if (!missing && !seen[i] && !field.defaulted && !is_optional_v<M>) missing = field.name;
    // Counts every field, including those that pass, because `seen` is indexed by the place in the
    // table.
    ++i;
  });
  return missing;
}

// Array form: the first position at or after `from` that may not be left out, if any.
template <class Def>
std::optional<std::size_t> first_required_position(const Def& def, std::size_t from) {
  std::optional<std::size_t> position;
  std::size_t i = 0;
  def.for_each([&](const auto& field) {
    // Unlike the object form, an optional is not excused here: in an array it must be written as
    // null unless the field is defaulted. With fields a and b, b a plain optional, a one-element
    // array fails at position 1.
    if (!position && i >= from && !field.defaulted) position = i;
    ++i;
  });
  return position;
}

// Accepts a record as an object with named members or as an array in table order. Both paths start
// from Rec{}, so fields left out keep their default values.
template <class Rec>
ReadResult<Rec> read_record_text(TextCursor& c) {
  const auto def = record_def<Rec>();
  constexpr std::size_t N = std::remove_cvref_t<decltype(def)>::size;
  const int ch = c.peek_nonws();
  if (ch == '{') {
    // Runs before the bracket is consumed, so that a depth error points at the bracket.
    if (auto st = c.enter(); !st) return Failure(std::move(st.error()));
    c.bump();
    Rec rec{};
    std::array<bool, N> seen{};
    bool first = true;
    std::string_view key;
    for (;;) {
      auto more = c.next_key(first, key);
      if (!more) return Failure(std::move(more.error()));
      if (!*more) break;
      // An index of N or more stands for a name that is not in the table. Such members are
      // skipped, though their values must be well-formed, and repeating an unknown name is not an
      // error.
      const std::size_t index = def.find(key);
      if (index >= N) {
        if (auto st = c.object_colon(); !st) return Failure(std::move(st.error()));
        if (auto st = c.skip_value(); !st) return Failure(std::move(st.error()));
        continue;
      }
      // A record without fields never gets past the check above. The constexpr test also keeps the
      // compiler from building the indexing and the visit for an empty table.
      if constexpr (N > 0) {
        // Checked before the value is read, so the error sits at the repeated key. `key` is also
        // still intact at this point; reading a string value may overwrite what it views.
        if (seen[index]) {
          return Failure(c.error(fmt::format("duplicate field `{}`", key)));
        }
        if (auto st = c.object_colon(); !st) return Failure(std::move(st.error()));
        // visit turns the run-time index into a typed field, so the lambda is compiled once for
        // each field and reads that field's own member type.
        auto st =
            def.visit(index, [&](const auto& field) { return read_field_text(c, field, rec); });
        if (!st) return Failure(std::move(st.error()));
        seen[index] = true;
      }
    }
    c.leave();
    if (auto missing = first_missing(def, seen)) {
      return Failure(c.error(fmt::format("missing field `{}`", *missing)));
    }
    return rec;
  }
  if (ch == '[') {
    if (auto st = c.enter(); !st) return Failure(std::move(st.error()));
    c.bump();
    Rec rec{};
    bool first = true;
    std::size_t index = 0;
    // Reads at most N elements. If the array closes early, `index` is left at the number of
    // elements read, which the checks after the loop rely on.
    for (; index < N; ++index) {
      auto more = c.next_element(first);
      if (!more) return Failure(std::move(more.error()));
      if (!*more) break;
      if constexpr (N > 0) {
        auto st =
            def.visit(index, [&](const auto& field) { return read_field_text(c, field, rec); });
        if (!st) return Failure(std::move(st.error()));
      }
    }
    if (index < N) {  // the closing ']' came early and was consumed
      // A short array is fine as long as only defaulted fields are left over. In the other case
      // all N elements were read and the closing bracket is still to come, so end_fixed_array must
      // consume it and refuse any extra element.
      if (auto position = first_required_position(def, index)) {
        return Failure(c.error(invalid_length_message(*position, def.name, N)));
      }
    } else if (auto st = c.end_fixed_array(); !st) {
      return Failure(std::move(st.error()));
    }
    c.leave();
    return rec;
  }
  return Failure(c.invalid_type(fmt::format("struct {}", def.name)));
}

// Follows the same rules as the text form, but works on a parsed value, so it has neither
// positions nor a depth count.
template <class Rec>
ReadResult<Rec> read_record_value(const nlohmann::json& v) {
  const auto def = record_def<Rec>();
  constexpr std::size_t N = std::remove_cvref_t<decltype(def)>::size;
  if (v.is_object()) {
    Rec rec{};
    std::array<bool, N> seen{};
    // A json object holds each key once, so there is nothing to check for duplicates; a repeated
    // key was already settled when the value was built.
    for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>()) {
      const std::size_t index = def.find(key);
      if (index >= N) continue;
      if constexpr (N > 0) {
        auto st = def.visit(
            index, [&](const auto& field) { return read_field_value(member, field, rec); });
        if (!st) return Failure(std::move(st.error()));
        seen[index] = true;
      }
    }
    if (auto missing = first_missing(def, seen)) {
      return failure(fmt::format("missing field `{}`", *missing));
    }
    return rec;
  }
  if (v.is_array()) {
    const auto& elements = v.get_ref<const nlohmann::json::array_t&>();
    Rec rec{};
    // Elements beyond the last field are not read, only counted further down.
    const std::size_t present = std::min(elements.size(), N);
    for (std::size_t index = 0; index < present; ++index) {
      if constexpr (N > 0) {
        auto st = def.visit(index, [&](const auto& field) {
          return read_field_value(elements[index], field, rec);
        });
        if (!st) return Failure(std::move(st.error()));
      }
    }
    // When all N are present the search starts at N and finds nothing. Otherwise the same rule as
    // in the text form decides which trailing fields may be missing.
    if (auto position = first_required_position(def, present)) {
      return failure(invalid_length_message(*position, def.name, N));
    }
    // Tested after the elements were read, so a bad element is reported before a wrong length.
    // Three elements for a record of two fields give "invalid length 3".
    if (elements.size() > N) {
      return failure(
          fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
    }
    return rec;
  }
  return Failure(value_invalid_type(v, fmt::format("struct {}", def.name)));
}

// Picks the reader for T at compile time and calls itself for nested types. On success the cursor
// stands just behind the value; what follows is left to the caller.
template <class T>
ReadResult<T> read_text_any(TextCursor& c) {
  static_assert(readable<T>(), "no JSON reading for this type: give it a field table");
  if constexpr (std::is_same_v<T, bool>) {
    const int ch = c.peek_nonws();
    if (ch == 't' || ch == 'f') {
      // The first byte only chooses the expected word. parse_literal then checks the rest, so
      // "tru" still fails.
      const bool value = ch == 't';
      if (auto st = c.parse_literal(value ? "true" : "false"); !st) {
        return Failure(std::move(st.error()));
      }
      return value;
    }
    return Failure(c.invalid_type("a boolean"));
  } else if constexpr (is_integer_v<T> || std::is_floating_point_v<T>) {
    const int ch = c.peek_nonws();
    if (ch == '-' || (ch >= '0' && ch <= '9')) {
      auto n = c.parse_number();
      if (!n) return Failure(std::move(n.error()));
      if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(n->as_double());
      } else {
        auto r = integer_from<T>(*n);
        // integer_from sees only the number, so the place is added here, with the cursor already
        // behind the digits.
        if (!r) return Failure(c.locate(std::move(r.error())));
        return *r;
      }
    }
    if constexpr (std::is_floating_point_v<T>) {
      return Failure(c.invalid_type(sizeof(T) == 4 ? "f32" : "f64"));
    } else {
      return Failure(c.invalid_type(integer_name<T>()));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (c.peek_nonws() == '"') {
      auto s = c.parse_string();
      if (!s) return Failure(std::move(s.error()));
      // Copies at once, because the view from parse_string lasts only until the next string is
      // read.
      return std::string(*s);
    }
    return Failure(c.invalid_type("a string"));
  } else if constexpr (is_json_value_v<T>) {
    return c.parse_value();
  } else if constexpr (is_optional_v<T>) {
    // Null is taken before the inner type is asked. For an optional of json this gives an empty
    // optional, not one that holds a json null.
    if (c.peek_nonws() == 'n') {
      if (auto st = c.parse_literal("null"); !st) return Failure(std::move(st.error()));
      return T{};
    }
    auto r = read_text_any<typename T::value_type>(c);
    if (!r) return Failure(std::move(r.error()));
    return T(std::move(*r));
  } else if constexpr (is_vector_v<T>) {
    if (c.peek_nonws() != '[') return Failure(c.invalid_type("a sequence"));
    if (auto st = c.enter(); !st) return Failure(std::move(st.error()));
    c.bump();
    T out;
    bool first = true;
    for (std::size_t index = 0;; ++index) {
      auto more = c.next_element(first);
      if (!more) return Failure(std::move(more.error()));
      if (!*more) break;
      auto element = read_text_any<typename T::value_type>(c);
      // Adds the element's index on the way out, so a fault in the second element of field xs
      // leaves the path "[1]", "xs".
      if (!element) return at_index(std::move(element.error()), index);
      out.push_back(std::move(*element));
    }
    c.leave();
    return out;
  } else if constexpr (is_string_map_v<T>) {
    if (c.peek_nonws() != '{') return Failure(c.invalid_type("a map"));
    if (auto st = c.enter(); !st) return Failure(std::move(st.error()));
    c.bump();
    T out;
    bool first = true;
    std::string_view key_view;
    for (;;) {
      auto more = c.next_key(first, key_view);
      if (!more) return Failure(std::move(more.error()));
      if (!*more) break;
      // The key must be copied before its value is read, since any string in the value may
      // invalidate the view.
      std::string key(key_view);
      if (auto st = c.object_colon(); !st) return Failure(std::move(st.error()));
      auto element = read_text_any<typename T::mapped_type>(c);
      if (!element) return in_field(std::move(element.error()), key);
      // A repeated map key is no error and the last value wins: {"a":1,"a":2} gives a = 2. A
      // record refuses the same repetition for its own fields.
      out.insert_or_assign(std::move(key), std::move(*element));
    }
    c.leave();
    return out;
  } else if constexpr (is_variant_v<T>) {
    // Only peeks, so the chosen reader starts at the value's first byte. The choice is final: if
    // that reader fails, its error is returned and no other alternative is tried.
    const std::size_t index = alternative_for<T>(kind_at(c.peek_nonws()));
    if (index >= std::variant_size_v<T>) return Failure(c.invalid_type(expected_of<T>()));
    return read_alternative<T>(index,
                               [&]<class A>(std::type_identity<A>) { return read_text_any<A>(c); });
  } else {
    return read_record_text<T>(c);
  }
}

// Mirrors read_text_any branch by branch for a parsed value. A change to what one form accepts
// must be made in the other too, or the same JSON would be read differently. The source value is
// left unchanged.
template <class T>
ReadResult<T> read_value_any(const nlohmann::json& v) {
  static_assert(readable<T>(), "no JSON reading for this type: give it a field table");
  if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
    return Failure(value_invalid_type(v, "a boolean"));
  } else if constexpr (is_integer_v<T> || std::is_floating_point_v<T>) {
    const std::optional<Number> n = number_of(v);
    if (n) {
      if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(n->as_double());
      } else {
        // Needs no locate step, as errors of the value form carry no position.
        return integer_from<T>(*n);
      }
    }
    if constexpr (std::is_floating_point_v<T>) {
      return Failure(value_invalid_type(v, sizeof(T) == 4 ? "f32" : "f64"));
    } else {
      return Failure(value_invalid_type(v, integer_name<T>()));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get_ref<const std::string&>();
    return Failure(value_invalid_type(v, "a string"));
  } else if constexpr (is_json_value_v<T>) {
    // Copies the whole subtree, so the result does not depend on the source value staying alive.
    return v;
  } else if constexpr (is_optional_v<T>) {
    if (v.is_null()) return T{};
    auto r = read_value_any<typename T::value_type>(v);
    if (!r) return Failure(std::move(r.error()));
    return T(std::move(*r));
  } else if constexpr (is_vector_v<T>) {
    if (!v.is_array()) return Failure(value_invalid_type(v, "a sequence"));
    T out;
    const auto& elements = v.get_ref<const nlohmann::json::array_t&>();
    // The element count is known here, unlike in the text form, so the vector is sized once.
    out.reserve(elements.size());
    for (std::size_t index = 0; index < elements.size(); ++index) {
      auto element = read_value_any<typename T::value_type>(elements[index]);
      if (!element) return at_index(std::move(element.error()), index);
      out.push_back(std::move(*element));
    }
    return out;
  } else if constexpr (is_string_map_v<T>) {
    if (!v.is_object()) return Failure(value_invalid_type(v, "a map"));
    T out;
    for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>()) {
      auto element = read_value_any<typename T::mapped_type>(member);
      if (!element) return in_field(std::move(element.error()), key);
      // Keys are unique in a json object, so a plain emplace never meets an existing entry.
      out.emplace(key, std::move(*element));
    }
    return out;
  } else if constexpr (is_variant_v<T>) {
    // Uses the value's type where the text form uses its first byte. Both then go through
    // takes_kind, so either form picks the same alternative.
    const std::size_t index = alternative_for<T>(kind_of(v));
    if (index >= std::variant_size_v<T>) return Failure(value_invalid_type(v, expected_of<T>()));
    return read_alternative<T>(
        index, [&]<class A>(std::type_identity<A>) { return read_value_any<A>(v); });
  } else {
    return read_record_value<T>(v);
  }
}

}  // namespace detail

}  // namespace signalyard::common::json
