/*
 * Checks that a PnL series written to the workspace cache comes back unchanged, and that stored
 * text of the wrong shape makes the read fail. Most tests share a fixture with a temporary
 * workspace database: they write through the cache functions or put raw JSON into the row, then
 * look at what the reader returns or at the table itself. Three outcomes are kept apart
 * throughout: no row, an empty list and an error.
 */
#include "app_service/check/pnl_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app_service/check/pnl_fixture.h"
#include "support/brain_session.h"
#include "support/database.h"

namespace signalyard::app_service::alphas {
namespace {

using testing::must;
using Rows = std::vector<PnlSeriesRow>;

// Members are initialized in declaration order, so dir has to stay above paths, which is built
// from it. The two alphas are inserted first because a cache row needs an existing alpha to refer
// to.
struct PnlCacheTest : ::testing::Test {
  testing::TempDir dir;
  storage::StoragePaths paths = testing::workspace_paths(dir.path());
  testing::ManualClock clock;  // 2026-01-01T00:00:00Z

  PnlCacheTest() {
    auto db = must(storage::open_workspace_database(paths));
    testing::exec(db,
                  "INSERT INTO alphas (alpha_id, expression, expression_hash, last_synced_at) "
                  "VALUES ('A1', 'e', 'h', 'old'), ('A2', 'e', 'h', 'old')");
  }
  // Opens the database anew on each call, so the result is what the table holds, whatever the
  // cache functions report.
  std::vector<std::string> column(const std::string& sql) {
    auto db = must(storage::open_workspace_database(paths));
    return testing::column_texts(db, sql);
  }
  // Goes around the writer, so the reader can be given text the writer would not produce.
  void store(const std::string& json) { testing::store_series_json(paths, "A1", json); }
};

TEST_F(PnlCacheTest, StoresCompactJsonAndReadsItBack) {
  // A missing row is a successful read without a value, not an error.
  EXPECT_EQ(must(read_cached_pnl_series(paths, "A1")), std::nullopt);
  const Rows rows{{"2024-01-02", 2.0}, {"2024-01-03", -0.5}};
  must(write_cached_pnl_series(paths, "A1", rows, clock));
  EXPECT_EQ(column("SELECT series_json FROM alpha_pnl_series_cache"),
            (std::vector<std::string>{R"([["2024-01-02",2.0],["2024-01-03",-0.5]])"}));
  EXPECT_EQ(column("SELECT processed_at FROM alpha_pnl_series_cache"),
            (std::vector<std::string>{"2026-01-01T00:00:00Z"}));
  EXPECT_EQ(must(read_cached_pnl_series(paths, "A1")), rows);

  // A second write replaces the row; the time keeps its fraction without trailing zeros.
  clock.advance(std::chrono::milliseconds(1500));
  // These values pin the number format: 1e16 and 1.5e-7 keep an exponent without padding, and the
  // sign of -0.0 survives in the text. The 1.5 s step turns midnight into 00:00:01.5Z.
  const Rows second{{"2024-01-04", 1e16}, {"2024-01-05", 1.5e-7}, {"2024-01-06", -0.0}};
  must(write_cached_pnl_series(paths, "A1", second, clock));
  EXPECT_EQ(column("SELECT series_json || ' ' || processed_at FROM alpha_pnl_series_cache"),
            (std::vector<std::string>{
                R"([["2024-01-04",1e16],["2024-01-05",1.5e-7],["2024-01-06",-0.0]] )"
                "2026-01-01T00:00:01.5Z"}));
  EXPECT_EQ(must(read_cached_pnl_series(paths, "A1")), second);

  // An empty series is still a row, so reading it gives an empty list where an alpha never written
  // gives nullopt.
  must(write_cached_pnl_series(paths, "A2", {}, clock));
  EXPECT_EQ(column("SELECT series_json FROM alpha_pnl_series_cache WHERE alpha_id = 'A2'"),
            (std::vector<std::string>{"[]"}));
  EXPECT_EQ(must(read_cached_pnl_series(paths, "A2")), Rows{});
  EXPECT_EQ(series_json({{"a\"b\\c\n", 3}}), R"([["a\"b\\c\n",3.0]])");
}

TEST_F(PnlCacheTest, ReadsOnlyPairsOfADateTextAndANumber) {
  struct Case {
    const char* stored;
    std::optional<Rows> rows;  // none: the read fails
  };
  // The reader checks shape, not meaning: "x" passes as a date, dates may run backwards and keep
  // their stored order, and the integer 2 is taken as 2.0. Extra elements, objects and trailing
  // text fail.
  const Case cases[] = {
      {" [ [ \"2024-01-02\" , 2 ] ,[\"x\",-1e3]]\n", Rows{{"2024-01-02", 2}, {"x", -1000}}},
      {"[]", Rows{}},
      {"[[\"2024-01-03\",1],[\"2024-01-02\",2]]", Rows{{"2024-01-03", 1}, {"2024-01-02", 2}}},
      {R"([["2024-01-02",null]])", std::nullopt},
      {R"([["2024-01-02",1,2]])", std::nullopt},
      {R"([["2024-01-02"]])", std::nullopt},
      {R"([["2024-01-02","1"]])", std::nullopt},
      {R"([[20240102,1]])", std::nullopt},
      {R"([{"date":"2024-01-02","value":1}])", std::nullopt},
      {R"({"2024-01-02":1})", std::nullopt},
      {R"([["2024-01-02",1]] x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    store(c.stored);
    auto read = read_cached_pnl_series(paths, "A1");
    if (c.rows) {
      ASSERT_TRUE(read) << c.stored << ": " << read.error().message();
      // The dereferenced result is itself an optional, so a read that found no row would fail here
      // too.
      EXPECT_EQ(*read, c.rows) << c.stored;
    } else {
      EXPECT_FALSE(read) << c.stored;
    }
  }
  // The path in the message counts from zero: [1][1] is the second element of the second pair.
  store(R"([["2024-01-02",1],["2024-01-03",null]])");
  EXPECT_EQ(read_cached_pnl_series(paths, "A1").error().message(),
            "[1][1]: invalid type: null, expected f64");
  // The failed read left the row as it was.
  EXPECT_EQ(column("SELECT series_json FROM alpha_pnl_series_cache"),
            (std::vector<std::string>{R"([["2024-01-02",1],["2024-01-03",null]])"}));
}

TEST_F(PnlCacheTest, ReadsDatesAndNumbersAsTheJsonReaderDoes) {
  // Texts the plain form covers and texts only the JSON reader reads, side by side: the values
  // (down to the sign of zero) and the verdicts must not depend on which reads them.
  struct Case {
    const char* text;
    std::optional<PnlSeriesRow> row;  // none: the read fails
  };
  // The long integers sit at the edges of exact types. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it rounds to the even neighbour ending in 992; 18446744073709551616 is
  // 2^64, one past the largest unsigned 64-bit integer. Underflow gives zero, while overflow
  // fails.
  const Case cases[] = {
      {R"([["d",-0]])", PnlSeriesRow{"d", 0.0}},  // an integer: no sign on zero
      {R"([["d",-0.0]])", PnlSeriesRow{"d", -0.0}},
      {R"([["d",-0e5]])", PnlSeriesRow{"d", -0.0}},
      {R"([["d",1E2]])", PnlSeriesRow{"d", 100}},
      {R"([["d",9007199254740993]])", PnlSeriesRow{"d", 9007199254740992.0}},
      {R"([["d",-9223372036854775808]])", PnlSeriesRow{"d", -9223372036854775808.0}},
      {R"([["d",18446744073709551616]])", PnlSeriesRow{"d", 18446744073709551616.0}},
      {R"([["d",-18446744073709551617]])", PnlSeriesRow{"d", -18446744073709551616.0}},
      {R"([["d",0.1]])", PnlSeriesRow{"d", 0.1}},
      {R"([["d",1e-400]])", PnlSeriesRow{"d", 0.0}},
      {R"([["2024\u002d01-02",1]])", PnlSeriesRow{"2024-01-02", 1}},
      {"[[\"\xC3\xA9\",1]]", PnlSeriesRow{"\xC3\xA9", 1}},
      {"[[\"\x7F\",1]]", PnlSeriesRow{"\x7F", 1}},
      {R"([["d",1e400]])", std::nullopt},
      {R"([["d",01]])", std::nullopt},
      {R"([["d",1.]])", std::nullopt},
      {R"([["d",.5]])", std::nullopt},
      {R"([["d",+1]])", std::nullopt},
      {R"([["d",1e]])", std::nullopt},
      {R"([["d",-]])", std::nullopt},
      {R"([["d",1],])", std::nullopt},
      {R"([,])", std::nullopt},
      {"[[\"a\tb\",1]]", std::nullopt},
      {"[[\"\xFF\",1]]", std::nullopt},
      {R"([["d",1]])"
       "\f",
       std::nullopt},
  };
  for (const Case& c : cases) {
    store(c.text);
    auto read = read_cached_pnl_series(paths, "A1");
    if (!c.row) {
      EXPECT_FALSE(read) << c.text;
      continue;
    }
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    // Must stop the test on a mismatch, since the sign check below takes element 0.
    ASSERT_EQ(*read, Rows{*c.row}) << c.text;
    // Also the sign of a zero.
    EXPECT_EQ(std::signbit((*read)->at(0).value), std::signbit(c.row->value)) << c.text;
  }
}

TEST_F(PnlCacheTest, ReadsBackEveryValueItWrote) {
  Rows rows;
  // A fixed seed gives the same values on every run. Unsigned arithmetic wraps modulo 2^64, which
  // the generator step relies on.
  std::uint64_t bits = 0x9E3779B97F4A7C15ULL;
  while (rows.size() < 2000) {
    bits = bits * 6364136223846793005ULL + 1442695040888963407ULL;
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // Random bits can form a NaN or an infinity, which the writer refuses, so those are drawn
    // again.
    if (std::isfinite(value)) rows.push_back({"2024-01-02", value});
  }
  rows.push_back({"2024-01-03", -0.0});
  rows.push_back({"2024-01-04", 5e-324});
  must(write_cached_pnl_series(paths, "A1", rows, clock));
  const auto read = must(read_cached_pnl_series(paths, "A1"));
  ASSERT_TRUE(read);
  // The 2000 generated rows share one date, so this also shows that the cache does not merge
  // duplicates.
  ASSERT_EQ(read->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Compares bits because == would accept 0.0 for -0.0.
    EXPECT_EQ(std::memcmp(&read->at(i).value, &rows[i].value, sizeof(double)), 0)
        << series_json({rows[i]});
  }
}

TEST_F(PnlCacheTest, RefusesWhatItCouldNotReadBack) {
  must(write_cached_pnl_series(paths, "A1", {{"2024-01-02", 1}}, clock));
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // The bad value comes second, so the message proves that the offending row's date is named and
    // not the first one. The valid row stored before the loop must outlast all three refusals.
    auto written =
        write_cached_pnl_series(paths, "A1", {{"2024-01-02", 1}, {"2024-01-03", bad}}, clock);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              "cannot cache a non-finite pnl value for A1 on 2024-01-03");
  }
  EXPECT_EQ(must(read_cached_pnl_series(paths, "A1")), (Rows{{"2024-01-02", 1}}));

  // Foreign keys are on: no row for an alpha the library does not hold.
  EXPECT_FALSE(write_cached_pnl_series(paths, "ghost", {{"2024-01-02", 1}}, clock));
  EXPECT_EQ(must(read_cached_pnl_series(paths, "ghost")), std::nullopt);
}

TEST(PnlCacheWorkspace, WithoutAnActiveWorkspaceBothFailWithTheWorkspaceText) {
  testing::TempDir dir;
  // Only the paths are made here, with no workspace set up under them.
  const auto paths = storage::make_storage_paths(dir.path(), testing::kTestDbKey);
  EXPECT_EQ(read_cached_pnl_series(paths, "A1").error().message(),
            storage::kNoActiveWorkspaceMessage);
  EXPECT_EQ(write_cached_pnl_series(paths, "A1", {}).error().message(),
            storage::kNoActiveWorkspaceMessage);
}

}  // namespace
}  // namespace signalyard::app_service::alphas
