/*
 * Runs a RowTable over values given as SQL literals, to pin how columns become struct members and
 * which error surfaces when one does not fit. kColumns supplies both halves: its select list goes
 * into the statement read_values prepares, and its read turns the stepped row into a Row or an
 * error. Because the literals sit in a subquery, each case can try a type or range without
 * creating a table.
 */
#include "storage/row_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/database.h"

namespace signalyard::storage {
namespace {

using testing::must;

struct Row {
  std::string id;
  std::optional<std::int32_t> delay;
  std::uint64_t count = 0;
  bool flag = false;
  std::vector<std::string> words;
};

// Splits at commas and keeps empty pieces. For "x,y" the pieces start at 0 and 2, and the last one
// ends at the text's size; the position then becomes 4 and the loop stops. The <= lets empty text
// through once, so it gives one empty word, not an empty list.
std::vector<std::string> split(std::string text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    out.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

const RowTable<Row> kColumns{{"id", &Row::id},
                             {"delay", &Row::delay},
                             {"COALESCE(n, 0)", &Row::count},
                             {"flag", &Row::flag},
                             {"words", &Row::words, split}};

// One row of the table's statement over the values given as SQL.
common::Result<Row> read_values(Connection& db, const std::string& values) {
  // The values must carry the aliases id, delay, n, flag and words, since the select list refers
  // to them by name.
  auto stmt =
      must(db.prepare("SELECT " + kColumns.select_list() + " FROM (SELECT " + values + ")"));
  EXPECT_TRUE(must(stmt.step()));
  return kColumns.read(stmt);
}

TEST(RowTableTest, SelectListAndReaderShareOneOrder) {
  EXPECT_EQ(kColumns.select_list(), "id, delay, COALESCE(n, 0), flag, words");
  auto db = must(Connection::open(":memory:"));
  const auto row = read_values(db, "'a1' AS id, 7 AS delay, -3 AS n, 2 AS flag, 'x,y' AS words");
  ASSERT_TRUE(row) << row.error().full_text();
  EXPECT_EQ(row->id, "a1");
  EXPECT_EQ(row->delay, 7);
  EXPECT_EQ(row->count, 0u);  // a negative count reads as 0
  EXPECT_TRUE(row->flag);
  EXPECT_EQ(row->words, (std::vector<std::string>{"x", "y"}));
  const auto nulls =
      read_values(db, "'a2' AS id, NULL AS delay, NULL AS n, 0 AS flag, '' AS words");
  ASSERT_TRUE(nulls) << nulls.error().full_text();
  EXPECT_EQ(nulls->delay, std::nullopt);
  EXPECT_FALSE(nulls->flag);
}

TEST(RowTableTest, AValueOutsideItsMemberFailsAfterTheReadsAndAFailedReadComesFirst) {
  auto db = must(Connection::open(":memory:"));
  // 2147483648 is one more than a 32-bit signed integer holds, though it still fits the 64-bit
  // integer SQLite stores.
  const auto wide =
      read_values(db, "'a' AS id, 2147483648 AS delay, 1 AS n, 1 AS flag, '' AS words");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "column delay: integer out of range for i32");

  // The strict reads keep Statement's texts, and the first failing read wins over the misfit.
  const auto null_flag =
      read_values(db, "'a' AS id, 2147483648 AS delay, 1 AS n, NULL AS flag, '' AS words");
  ASSERT_FALSE(null_flag);
  EXPECT_EQ(null_flag.error().message(), "invalid column type Null at index: 3, name: flag");

  const auto null_words =
      read_values(db, "'a' AS id, 1 AS delay, 1 AS n, 1 AS flag, NULL AS words");
  ASSERT_FALSE(null_words);
  EXPECT_EQ(null_words.error().message(), "invalid column type Null at index: 4, name: words");
}

}  // namespace
}  // namespace signalyard::storage
