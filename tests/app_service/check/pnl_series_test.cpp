/*
 * Exercises the pure conversions behind a PnL series: JSON record rows to date and value, pairs to
 * a date-ordered series and back to rows, date text to calendar dates, and fetch errors to their
 * texts. The tests need no server, database or clock. Most of them are tables of input and
 * expected result, with the input printed on failure so that the broken case can be found.
 */
#include "app_service/check/pnl_series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace signalyard::app_service::alphas {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

TEST(PnlRecordRow, ReadsTheDateTextAndTheValue) {
  struct Case {
    const char* row;
    // Date and value are read independently: `[20240102, 1.5]` has no date because its first cell
    // is a number, yet still yields 1.5. The text is kept as it came, spaces included;
    // `parse_pnl_date` is what refuses it.
    std::optional<std::string> date;
    // A string counts only if the whole of it is a number, so a leading space or a decimal comma
    // gives none. The integer 18446744073709551615 is 2^64 - 1, which a double cannot hold, so the
    // nearest one, 2^64, is expected.
    std::optional<double> value;
  };
  const Case cases[] = {
      {"[]", std::nullopt, std::nullopt},
      {R"(["2024-01-02"])", "2024-01-02", std::nullopt},
      {R"([20240102, 1.5])", std::nullopt, 1.5},
      {R"([" 2024-01-02 ", "12.5"])", " 2024-01-02 ", 12.5},
      {R"(["d", " 12.5"])", "d", std::nullopt},
      {R"(["d", "12,5"])", "d", std::nullopt},
      {R"(["d", null])", "d", std::nullopt},
      {R"(["d", true])", "d", std::nullopt},
      {R"(["d", [1]])", "d", std::nullopt},
      {R"(["d", "1e3"])", "d", 1000.0},
      {R"(["d", ".5"])", "d", 0.5},
      {R"(["d", "5."])", "d", 5.0},
      {R"(["d", "+5"])", "d", 5.0},
      {R"(["d", "."])", "d", std::nullopt},
      {R"(["d", 3])", "d", 3.0},
      {R"(["d", -7])", "d", -7.0},
      {R"(["d", 18446744073709551615])", "d", 18446744073709551616.0},
      {R"(["d", 1.5, "ignored", {}])", "d", 1.5},
      // Values that are not finite give none.
      {R"(["d", "nan"])", "d", std::nullopt},
      {R"(["d", "-Infinity"])", "d", std::nullopt},
      {R"(["d", "1e999"])", "d", std::nullopt},
  };
  for (const Case& c : cases) {
    const PnlRecordRow row =
        parse_pnl_record_row(nlohmann::json::parse(c.row).get<std::vector<nlohmann::json>>());
    EXPECT_EQ(row.date, c.date) << c.row;
    EXPECT_EQ(row.value, c.value) << c.row;
  }
}

TEST(PnlSeries, RowsInDateOrderWithPaddedYears) {
  // Five pairs go in out of order and two share 2024-01-02, so four rows come out.
  const AlphaPnlSeries series = pnl_series_from_pairs({
      {pnl_day(year(2024) / month(3) / day(1)), 2.0},
      {pnl_day(year(2024) / month(1) / day(2)), 1.0},
      {pnl_day(year(2024) / month(1) / day(2)), 1.5},  // the later pair of a date wins
      {pnl_day(year(987) / month(12) / day(31)), NAN},
      {pnl_day(year(10000) / month(1) / day(1)), -3.0},
  });
  // Order follows the calendar, not the text: as strings, "+10000-01-01" would sort ahead of
  // "0987-12-31", because '+' comes before '0'.
  const auto rows = pnl_series_to_rows(series);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].date, "0987-12-31");
  // NaN is unequal to itself, so this row cannot be compared as a whole like the others.
  EXPECT_TRUE(std::isnan(rows[0].value));
  EXPECT_EQ(rows[1], (PnlSeriesRow{"2024-01-02", 1.5}));
  EXPECT_EQ(rows[2], (PnlSeriesRow{"2024-03-01", 2.0}));
  EXPECT_EQ(rows[3], (PnlSeriesRow{"+10000-01-01", -3.0}));
  EXPECT_EQ(series.find(year(2024) / month(1) / day(2)), 1.5);
  // A lookup needs the exact date; a missing day gives none rather than its neighbour's value.
  EXPECT_EQ(series.find(year(2024) / month(1) / day(3)), std::nullopt);
  EXPECT_TRUE(pnl_series_to_rows({}).empty());
}

TEST(PnlSeries, DatesReadWholeAndBackFromTheirWrittenForm) {
  struct Case {
    const char* text;
    std::optional<std::chrono::year_month_day> date;
  };
  // Month and day may have one digit but not three, and a year beyond four digits needs its sign:
  // "+10000-01-01" reads while "12024-01-05" does not. Dates missing from the calendar, such as 29
  // February 2023, are refused too.
  const Case cases[] = {
      {"2024-01-05", year(2024) / month(1) / day(5)},
      {"2024-1-5", year(2024) / month(1) / day(5)},
      {"2024-02-29", year(2024) / month(2) / day(29)},
      {"0987-12-31", year(987) / month(12) / day(31)},
      {"+10000-01-01", year(10000) / month(1) / day(1)},
      {"-0001-03-01", year(-1) / month(3) / day(1)},
      {"2024/01/05", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-01-05 ", std::nullopt},
      {" 2024-01-05", std::nullopt},
      {"2024-01-05T00:00:00", std::nullopt},
      {"12024-01-05", std::nullopt},
      {"2024-001-05", std::nullopt},
      {"2024--05", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_pnl_date(c.text);
    if (c.date) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, *c.date) << c.text;
      // The round trip compares dates, not texts, since "2024-1-5" is written back with padding.
      EXPECT_EQ(parse_pnl_date(format_pnl_date(*parsed)), *c.date) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message(),
                std::string("invalid date `") + c.text + "`: expected YYYY-MM-DD");
    }
  }
}

TEST(PnlFetchErrorTest, TextIsTheOutermostMessageAndCauseTheDeepest) {
  const auto empty = PnlFetchError::empty_body();
  EXPECT_EQ(empty.text(), "alpha pnl response body is empty");
  EXPECT_EQ(empty.debug(), "EmptyBody");
  EXPECT_EQ(empty.cause(), std::nullopt);

  // `context` wraps the inner error, so the text added last is the outermost: `text()` gives that
  // one, `cause()` the innermost, and `debug()` joins both after the kind.
  const common::Error chain = common::Error("connection refused").context("failed to call GET x");
  const PnlFetchError request(PnlFetchError::Kind::kRequest, chain);
  EXPECT_EQ(request.text(), "failed to call GET x");
  EXPECT_EQ(request.cause(), "connection refused");
  EXPECT_EQ(request.debug(), "Request(failed to call GET x: connection refused)");
  EXPECT_EQ(PnlFetchError(PnlFetchError::Kind::kParseRecordset, common::Error("bad")).debug(),
            "ParseRecordset(bad)");
}

}  // namespace
}  // namespace signalyard::app_service::alphas
