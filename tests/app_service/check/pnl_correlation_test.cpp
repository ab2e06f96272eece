#include "app_service/check/pnl_correlation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "app_service/check/pnl_cache.h"
#include "app_service/check/pnl_fixture.h"

namespace signalyard::app_service::alphas {
namespace {

using testing::must;

// Day numbers stand for dates here: d1 = 1, d2 = 2, ...
AlphaPnlSeries on_days(std::vector<std::pair<PnlDay, double>> pairs) {
  return pnl_series_from_pairs(std::move(pairs));
}

TEST(PearsonCorrelation, MatchesTheReferenceValuesExactly) {
  struct Case {
    AlphaPnlSeries x;
    AlphaPnlSeries y;
    double r;
  };
  const Case cases[] = {
      {on_days({{1, 1}, {2, 2}, {3, 3}}), on_days({{1, 1}, {2, 2}, {3, 4}}), 0.9819805060619655},
      {on_days({{1, 1}, {2, 2}}), on_days({{1, 3}, {2, 5}}), 0.9999999999999998},
      {on_days({{1, 1}, {2, 2}}), on_days({{1, 5}, {2, 3}}), -0.9999999999999998},
      {on_days({{1, 1}, {2, 2}, {3, 3}, {4, 4}}), on_days({{1, 2}, {2, 1}, {3, 4}, {4, 3}}),
       0.5999999999999999},
      // Dates held by one series only change nothing.
      {on_days({{-5, 9}, {1, 1}, {2, 2}, {3, 3}, {7, 1}}),
       on_days({{0, 4}, {1, 1}, {2, 2}, {3, 4}, {5, -3}, {9, 8}}), 0.9819805060619655},
  };
  for (const Case& c : cases) {
    const auto r = pearson_correlation(c.x, c.y);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.r);
  }
}

TEST(PearsonCorrelation, SeriesOnOneCalendarGiveWhatTheMergeWalkGives) {
  // y shares x's days where they overlap (taken in place); y with days x lacks, and x with a
  // hole, hold the same pairs but are walked: the results must agree to the bit.
  std::vector<std::pair<PnlDay, double>> xs;
  std::vector<std::pair<PnlDay, double>> ys;
  for (PnlDay d = 0; d < 300; ++d) {
    xs.emplace_back(d, std::sin(d * 0.7) * 1000 + d);
    ys.emplace_back(d + 100, std::cos(d * 1.3) * 500 - d);
  }
  const AlphaPnlSeries x = on_days(xs);
  const AlphaPnlSeries y = on_days(ys);
  auto extra = ys;
  extra.emplace_back(150 * 1000, 7);  // beyond x
  extra.emplace_back(-5, 3);          // before y's own start, a day x lacks
  const auto r = pearson_correlation(x, y);
  ASSERT_TRUE(r);
  EXPECT_EQ(pearson_correlation(y, x), pearson_correlation(on_days(ys), x));
  EXPECT_EQ(pearson_correlation(x, on_days(extra)), r);
  auto holed = xs;
  holed.erase(holed.begin() + 50);  // day 50 lies before y's first day: the pairs stay
  EXPECT_EQ(pearson_correlation(on_days(holed), y), r);
  holed.erase(holed.begin() + 200);  // day 201, shared: walked, one pair less
  auto y_without = ys;
  y_without.erase(y_without.begin() + 101);  // day 201 gone from both: in place again
  EXPECT_EQ(pearson_correlation(on_days(holed), y),
            pearson_correlation(on_days(holed), on_days(y_without)));
}

TEST(PearsonCorrelation, NoCorrelationWithoutTwoPairsOrSpreadOrFiniteSums) {
  const AlphaPnlSeries x = on_days({{1, 1}, {2, 2}, {3, 3}});
  EXPECT_EQ(pearson_correlation(x, on_days({{3, 1}, {4, 2}, {5, 3}})), std::nullopt);
  EXPECT_EQ(pearson_correlation(x, on_days({{7, 1}})), std::nullopt);
  EXPECT_EQ(pearson_correlation(x, {}), std::nullopt);
  EXPECT_EQ(pearson_correlation(x, on_days({{1, 4}, {2, 4}, {3, 4}, {4, 9}})), std::nullopt);
  EXPECT_EQ(pearson_correlation(on_days({{1, 1e200}, {2, -1e200}, {3, 2e200}}), x), std::nullopt);
  EXPECT_EQ(
      pearson_correlation(on_days({{1, 1e200}, {2, -1e200}}), on_days({{1, 1e200}, {2, -1e200}})),
      std::nullopt);
}

TEST(PnlCorrelator, EveryResultIsPearsonCorrelationsToTheBit) {
  const auto wave = [](PnlDay from, PnlDay to, double k) {
    std::vector<std::pair<PnlDay, double>> days;
    for (PnlDay d = from; d < to; ++d) days.emplace_back(d, std::sin(d * k) * 1000 + k * d);
    return days;
  };
  const AlphaPnlSeries x = on_days(wave(0, 300, 0.7));
  std::vector<AlphaPnlSeries> ys;
  // On x's calendar: eleven, so that the side-by-side groups end with a short one.
  for (int i = 0; i < 11; ++i) ys.push_back(on_days(wave(0, 300, 0.3 + 0.1 * i)));
  auto holed = wave(0, 300, 1.9);
  holed.erase(holed.begin() + 40);
  ys.push_back(on_days(holed));                // a day less
  ys.push_back(on_days(wave(100, 400, 2.3)));  // shifted
  ys.push_back(on_days(wave(-50, 250, 2.9)));  // shifted the other way
  ys.push_back(on_days(wave(0, 300, 0.0)));    // constant: none
  ys.push_back(on_days(wave(299, 300, 1.1)));  // one common day: none
  ys.push_back(x);                             // equal values
  ys.push_back({});                            // empty: none
  auto huge = wave(0, 300, 3.7);
  for (auto& day : huge) day.second *= 1e300;  // sums overflow: none
  ys.push_back(on_days(huge));
  ys.insert(ys.begin() + 3, on_days(wave(0, 300, 4.1)));  // x's calendar between the others

  PnlCorrelator correlator;
  const PnlSeriesSummary& xs = correlator.summary(x);
  std::vector<const PnlSeriesSummary*> summaries;
  for (const AlphaPnlSeries& y : ys) summaries.push_back(&correlator.summary(y));
  EXPECT_EQ(&correlator.summary(x), &xs);
  EXPECT_EQ(summaries[0]->calendar, xs.calendar);
  EXPECT_NE(summaries[12]->calendar, xs.calendar);

  std::vector<std::optional<double>> out(ys.size());
  PnlCorrelator::correlate(xs, summaries, out);
  std::size_t with_value = 0;
  for (std::size_t i = 0; i < ys.size(); ++i) {
    EXPECT_EQ(out[i], pearson_correlation(x, ys[i])) << i;
    with_value += out[i].has_value();
  }
  EXPECT_EQ(with_value, ys.size() - 4);

  // A series of one day has no correlation with the series of its calendar.
  const AlphaPnlSeries one = on_days({{5, 1.0}});
  const AlphaPnlSeries same = on_days({{5, 2.0}});
  const PnlSeriesSummary* same_summary = &correlator.summary(same);
  std::optional<double> r = 0.5;
  PnlCorrelator::correlate(correlator.summary(one), std::span(&same_summary, 1), std::span(&r, 1));
  EXPECT_EQ(r, std::nullopt);
}

struct PnlLoadTest : ::testing::Test, testing::PnlFixture {
  PnlSeriesMap series;
  PnlFailureMap failures;
  PnlFetchContext ctx = context();

  common::Result<std::reference_wrapper<const AlphaPnlSeries>> load(const std::string& id) {
    return load_alpha_pnl_series(ctx, ctx.storage, id, series, failures);
  }
  void fetchable(const std::string& id) {
    pnl->set_cumulative(id, {{"2024-01-01", 1}, {"2024-01-02", 3}, {"2024-01-03", 6}});
  }
};

TEST_F(PnlLoadTest, ACachedSeriesCostsNoRequestAndIsReadOncePerRun) {
  add_alpha("A1");
  store_series_json("A1", R"([["2024-01-03",5],["2024-01-02",1],["2024-01-03",7]])");
  auto loaded = load("A1");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(pnl_series_to_rows(loaded->get()),
            (std::vector<PnlSeriesRow>{{"2024-01-02", 1}, {"2024-01-03", 7}}));
  // Changed meanwhile: the run keeps what it loaded.
  store_series_json("A1", R"([["2030-01-01",9]])");
  EXPECT_EQ(&load("A1")->get(), &loaded->get());
  EXPECT_EQ(pnl_gets(), 0u);
}

TEST_F(PnlLoadTest, AFetchedSeriesIsCachedAtOnce) {
  add_alpha("A1");
  fetchable("A1");
  auto loaded = load("A1");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->get().values, (std::vector<double>{2, 3}));
  EXPECT_EQ(cache_column("series_json"),
            (std::vector<std::string>{R"([["2024-01-02",2.0],["2024-01-03",3.0]])"}));
  ASSERT_TRUE(load("A1"));
  EXPECT_EQ(pnl_gets(), 1u);
}

TEST_F(PnlLoadTest, ABadCachedDateIsRememberedForTheRun) {
  add_alpha("A1");
  fetchable("A1");
  store_series_json("A1", R"([["2024-01-02",1],["2024-13-01",2]])");
  const std::string message =
      "failed to deserialize cached pnl series for A1: invalid date `2024-13-01`: expected "
      "YYYY-MM-DD";
  auto first = load("A1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), message);
  // Repaired meanwhile: still the remembered failure, without a look at table or platform.
  store_series_json("A1", R"([["2024-01-02",1]])");
  auto second = load("A1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), message);
  EXPECT_EQ(pnl_gets(), 0u);
  // A new run reads the table again.
  PnlSeriesMap fresh_series;
  PnlFailureMap fresh_failures;
  EXPECT_TRUE(load_alpha_pnl_series(ctx, ctx.storage, "A1", fresh_series, fresh_failures));
}

TEST_F(PnlLoadTest, AFailedFetchWithoutACachedRowIsRememberedWithItsText) {
  add_alpha("A1");
  auto first = load("A1");  // the fake has no recordset: 404 three times
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "GET /alphas/A1/recordsets/pnl returned error status");
  EXPECT_EQ(first.error().chain().size(), 1u);
  fetchable("A1");
  auto second = load("A1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), first.error().message());
  EXPECT_EQ(pnl_gets(), 3u);
}

TEST_F(PnlLoadTest, AfterAnEmptyCachedListOrAFailedWriteTheNextLoadFetches) {
  add_alpha("A1");
  store_series_json("A1", "[]");
  brain.script("GET", fakes::kFakePnlPattern, fakes::FakeAnswer::text("", 500), 3);
  EXPECT_FALSE(load("A1"));
  fetchable("A1");
  ASSERT_TRUE(load("A1"));
  EXPECT_EQ(pnl_gets(), 4u);
  EXPECT_EQ(cache_column("series_json"),
            (std::vector<std::string>{R"([["2024-01-02",2.0],["2024-01-03",3.0]])"}));

  // No `alphas` row for B1: its cache write fails, and nothing is remembered or kept.
  brain.clear_requests();
  fetchable("B1");
  auto unwritten = load("B1");
  ASSERT_FALSE(unwritten);
  EXPECT_FALSE(series.contains("B1"));
  EXPECT_FALSE(failures.contains("B1"));
  add_alpha("B1");
  ASSERT_TRUE(load("B1"));
  EXPECT_EQ(pnl_gets(), 2u);
}

TEST_F(PnlLoadTest, AFailedCacheReadIsNotRemembered) {
  add_alpha("A1");
  store_series_json("A1", R"([["2024-01-02",null]])");
  EXPECT_FALSE(load("A1"));
  store_series_json("A1", R"([["2024-01-02",1]])");
  EXPECT_TRUE(load("A1"));
  EXPECT_EQ(pnl_gets(), 0u);
}

TEST_F(PnlLoadTest, AStoppedFetchOrAnotherUsersSessionIsNotRemembered) {
  add_alpha("A1");
  fetchable("A1");
  ctx.brain_user_id = "UB99999";
  auto refused = load("A1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kPnlWorkspaceMismatchText);
  EXPECT_TRUE(cache_column("alpha_id").empty());

  ctx = context();
  stop.request_stop();
  ctx = context();
  EXPECT_TRUE(load("A1").error().is(common::ErrorKind::kAborted));
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(series.empty());
}

}  // namespace
}  // namespace signalyard::app_service::alphas
