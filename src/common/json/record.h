// Field tables of JSON records, shared by the reader (common/json/reader.h) and the writer
// (common/json/writer.h).
//
// A record type gets its table from a function `json_record` found by argument-dependent
// lookup on `Tag<T>`: declare it in the record's own namespace (or as a hidden friend).
// See common/json/reader.h for a complete example.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace signalyard::common::json {

// Names a type for the lookup of its field table: `json_record(Tag<T>{})`.
template <class T>
struct Tag {
  using type = T;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

template <class T>
inline constexpr bool is_string_map_v = false;
template <class T, class C, class A>
inline constexpr bool is_string_map_v<std::map<std::string, T, C, A>> = true;

template <class T>
inline constexpr bool is_variant_v = false;
template <class... Ts>
inline constexpr bool is_variant_v<std::variant<Ts...>> = true;

// A type with a field table.
template <class T>
concept JsonRecord = requires {
  json_record(Tag<T>{});
};

// No custom reader: the field's type decides how its value is read.
struct NoHook {};

// One row of a field table: the JSON key, the member, and options.
template <class Rec, class M, class Hook = NoHook>
struct Field {
  using record_type = Rec;
  using member_type = M;
  static constexpr bool has_hook = !std::is_same_v<Hook, NoHook>;

  std::string_view name;
  M Rec::*member;
  Hook hook{};
  bool defaulted = false;
  bool omit_none = false;

  // A missing key leaves the member as a default-constructed record holds it (no "missing
  // field" error), and in the array form the array may end before this position.
  constexpr Field or_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }

  // Writing: an empty optional leaves the key out instead of writing null.
  constexpr Field omit_if_none() const {
    static_assert(is_optional_v<M>, "omit_if_none() needs a std::optional member");
    Field f = *this;
    f.omit_none = true;
    return f;
  }

  // Reading: the value, whatever its JSON type, is parsed into a nlohmann::json and handed to
  // `fn`, which returns either the member's value or common::Result<M> (its error fails the
  // read, with the field and the position added). JSON null reaches `fn` too.
  template <class F>
  constexpr Field<Rec, M, F> read_with(F fn) const {
    return Field<Rec, M, F>{name, member, std::move(fn), defaulted, omit_none};
  }
};

template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view name, M Rec::*member) {
  return Field<Rec, M>{name, member};
}

// The field table of one record: its name for messages ("struct {name}") and its fields in
// declaration order, which is the order of the array form and of the written keys.
template <class Rec, class... Fs>
struct RecordDef {
  static constexpr std::size_t size = sizeof...(Fs);

  std::string_view name;
  std::tuple<Fs...> fields;

  // Index of the field with this key (exact, byte-wise), or `size` when there is none.
  constexpr std::size_t find(std::string_view key) const {
    std::size_t found = size;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) { ((found == size && f.name == key ? (found = i, ++i) : ++i), ...); },
        fields);
    return found;
  }

  // Calls f(field) for every field in table order.
  template <class F>
  constexpr void for_each(F&& f) const {
    std::apply([&](const auto&... fs) { (f(fs), ...); }, fields);
  }

  // Calls f(field) for field number i (i < size) and returns what it returns.
  template <class F>
  constexpr auto visit(std::size_t i, F&& f) const {
    return visit_impl(i, f, std::index_sequence_for<Fs...>{});
  }

 private:
  template <class F, std::size_t... Is>
  constexpr auto visit_impl(std::size_t i, F& f, std::index_sequence<Is...>) const {
    using R = decltype(f(std::get<0>(fields)));
    R result{};
    (void)((i == Is ? (result = f(std::get<Is>(fields)), true) : false) || ...);
    return result;
  }
};

template <class Rec, class... Fs>
constexpr RecordDef<Rec, Fs...> record(std::string_view name, Fs... fields) {
  static_assert((std::is_base_of_v<typename Fs::record_type, Rec> && ...),
                "every field must be a member of the record");
  static_assert(std::is_default_constructible_v<Rec>, "records must be default-constructible");
  return RecordDef<Rec, Fs...>{name, std::tuple<Fs...>(std::move(fields)...)};
}

// The field table of T.
template <JsonRecord T>
constexpr auto record_def() {
  return json_record(Tag<T>{});
}

}  // namespace signalyard::common::json
