// Rows read by name: one list of columns that the SELECT names and the reader fills, in one
// order, so that no reader counts column positions.
//
//   struct Item { std::string id; std::optional<double> sharpe; bool overridden = false; };
//   static const storage::RowTable<Item> kItemColumns{{"alpha_id", &Item::id},
//                                                     {"sharpe", &Item::sharpe},
//                                                     {"submission_override", &Item::overridden}};
//   auto stmt = db.prepare("SELECT " + kItemColumns.select_list() + " FROM alphas");
//   auto read = storage::for_each_row(*stmt, [&](const storage::Statement& row) {
//     return kItemColumns.read(row).map([&](Item item) { items.push_back(std::move(item)); });
//   });
//
// A column's text is what the SELECT list holds: a column name or any expression ("COUNT(1)",
// "UPPER(region) AS region").
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "storage/sqlite.h"

namespace signalyard::storage {

namespace detail {

// One column of the current row while a row is read: the row's reader (which keeps the first
// failure of a read), the column's position and text, and the first value that did not fit its
// member (reported only when every read succeeded).
struct ColumnCursor {
  RowReader& reader;
  int index;
  std::string_view sql;
  std::optional<common::Error>& misfit;

  std::int32_t narrow(std::int64_t value) {
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      if (!misfit)
        misfit = common::Error(fmt::format("column {}: integer out of range for i32", sql));
      return 0;
    }
    return static_cast<std::int32_t>(value);
  }
};

template <class T>
inline constexpr bool kUnsupportedMember = false;

template <class T>
void read_member(ColumnCursor& c, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = c.reader.text(c.index);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    out = c.reader.optional_text(c.index);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out = c.reader.int64(c.index);
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    out = c.reader.optional_int64(c.index);
  } else if constexpr (std::is_same_v<T, double>) {
    out = c.reader.real(c.index);
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    out = c.reader.optional_real(c.index);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = c.reader.int64(c.index) != 0;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    const std::int64_t value = c.reader.int64(c.index);
    out = value < 0 ? 0 : static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    out = c.narrow(c.reader.int64(c.index));
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    const std::optional<std::int64_t> value = c.reader.optional_int64(c.index);
    out = value ? std::optional<std::int32_t>(c.narrow(*value)) : std::nullopt;
  } else {
    static_assert(kUnsupportedMember<T>, "no stored form for this member type");
  }
}

}  // namespace detail

// One column of a row table: its text in the SELECT list and the member it fills. The member's
// type says how the stored value is read:
//   std::string, std::int64_t, double   the strict reads of Statement (NULL fails; a double
//                                       also takes an INTEGER);
//   std::optional of those              the same, NULL giving none;
//   bool                                an INTEGER, true when not 0 (NULL fails);
//   std::uint64_t                       an INTEGER; a negative one reads as 0 (counts);
//   std::int32_t, std::optional<...>    an INTEGER, which fails outside the 32-bit range with
//                                       "column {text}: integer out of range for i32".
// With a conversion, the column is read as a text (NULL fails) and `convert(text)` is the
// member's value.
template <class Row>
class Column {
 public:
  template <class T>
  Column(std::string sql, T Row::*member)  // NOLINT: implicit, so that a table is a list
      : sql_(std::move(sql)), read_([member](detail::ColumnCursor& c, Row& row) {
          detail::read_member(c, row.*member);
        }) {}

  template <class T, class Convert>
  Column(std::string sql, T Row::*member, Convert convert)
      : sql_(std::move(sql)), read_([member, convert](detail::ColumnCursor& c, Row& row) {
          std::string text = c.reader.text(c.index);
          if (c.reader.ok()) row.*member = convert(std::move(text));
        }) {}

  const std::string& sql() const { return sql_; }
  void read(detail::ColumnCursor& cursor, Row& row) const { read_(cursor, row); }

 private:
  std::string sql_;
  std::function<void(detail::ColumnCursor&, Row&)> read_;
};

// The columns of one kind of row, in the order of its SELECT list.
template <class Row>
class RowTable {
 public:
  RowTable(std::initializer_list<Column<Row>> columns) : columns_(columns) {}

  // The columns' texts joined by ", ", for "SELECT {select_list()} FROM ...".
  std::string select_list() const {
    std::string out;
    for (const auto& column : columns_) {
      if (!out.empty()) out += ", ";
      out += column.sql();
    }
    return out;
  }

  // Fills `row`'s members from the statement's current row, which a SELECT of select_list()
  // gave (first in its list, in this order). Fails with the first failing read; a value that did
  // not fit its member fails only when every read succeeded.
  common::Status read_into(const Statement& statement, Row& row) const {
    RowReader reader(statement);
    std::optional<common::Error> misfit;
    int index = 0;
    for (const auto& column : columns_) {
      detail::ColumnCursor cursor{reader, index++, column.sql(), misfit};
      column.read(cursor, row);
    }
    if (!reader.ok()) return tl::unexpected(reader.error());
    if (misfit) return tl::unexpected(std::move(*misfit));
    return {};
  }

  // A new Row (value-initialized) filled by read_into.
  common::Result<Row> read(const Statement& statement) const {
    Row row{};
    if (auto read = read_into(statement, row); !read) return tl::unexpected(read.error());
    return row;
  }

 private:
  std::vector<Column<Row>> columns_;
};

}  // namespace signalyard::storage
