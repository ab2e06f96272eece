/*
 * Checks how cumulative PnL records are turned into daily differences, and how the fetch around
 * that conversion behaves when the platform misbehaves. The conversion is tested directly on
 * record lists; the fetch runs against a fake server whose scripted answers are used up first,
 * after which its normal answer applies. Waits go through a fake sleeper, so retry delays and
 * request spacing are compared exactly and cost no real time. Requests made with one context share
 * their pacing, which is why some tests keep a context and others make a new one for each fetch.
 */
#include "app_service/check/pnl_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_service/check/pnl_fixture.h"

namespace signalyard::app_service::alphas {
namespace {

using std::chrono::milliseconds;
using std::chrono::month;
using std::chrono::seconds;
using std::chrono::year;
using std::chrono::year_month_day;
using testing::must;

using Records = std::vector<PnlRecordRow>;

// Builds expected series through pnl_series_from_pairs, so the tables below can give calendar
// dates where the series holds day numbers.
AlphaPnlSeries series_of(std::vector<std::pair<year_month_day, double>> entries) {
  std::vector<std::pair<PnlDay, double>> pairs;
  for (const auto& [date, value] : entries) pairs.emplace_back(pnl_day(date), value);
  return pnl_series_from_pairs(std::move(pairs));
}

TEST(DailyPnlSeries, TakesDifferencesOverTheLastFourYears) {
  struct Case {
    const char* name;
    Records records;
    AlphaPnlSeries series;
  };
  const auto d = [](int y, unsigned m, unsigned dd) {
    return year(y) / month(m) / std::chrono::day(dd);
  };
  // The window reaches back four years from the latest record, not from today, and leaves out the
  // cutoff day itself. With 2024-06-30 as the latest date the cutoff is 2020-06-30: that day's
  // difference is dropped, but its value 2 is still the base for 10 - 2 = 8 on 1 July. For the
  // repeated date, 5 - 4 = 1 is replaced by 7 - 5 = 2, not by 7 - 4 = 3.
  const Case cases[] = {
      {"cumulative 1, 3, 6",
       {{"2024-01-01", 1}, {"2024-01-02", 3}, {"2024-01-03", 6}},
       series_of({{d(2024, 1, 2), 2}, {d(2024, 1, 3), 3}})},
      {"out of order, records without date or value skipped",
       {{"2024-01-03", 6},
        {std::nullopt, 100},
        {"2024-01-01", 1},
        {"2024-01-02", std::nullopt},
        {"2024-01-02", 3}},
       series_of({{d(2024, 1, 2), 2}, {d(2024, 1, 3), 3}})},
      {"a date twice: the later record wins, each against the one before it",
       {{"2024-01-01", 4}, {"2024-01-02", 5}, {"2024-01-02", 7}},
       series_of({{d(2024, 1, 2), 2}})},
      {"only dates after the cutoff, the first against the last before it",
       {{"2020-06-29", 1}, {"2020-06-30", 2}, {"2020-07-01", 10}, {"2024-06-30", 15}},
       series_of({{d(2020, 7, 1), 8}, {d(2024, 6, 30), 5}})},
      {"29 February back to a year without one: the cutoff is 28 February",
       {{"2100-02-27", 0}, {"2100-02-28", 1}, {"2100-03-01", 3}, {"2104-02-29", 6}},
       series_of({{d(2100, 3, 1), 2}, {d(2104, 2, 29), 3}})},
      {"one usable record", {{"2024-01-01", 1}, {"2024-01-02", std::nullopt}}, {}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    auto series = daily_pnl_series_from_records(c.records);
    ASSERT_TRUE(series) << c.name << ": " << series.error().message();
    EXPECT_EQ(*series, c.series) << c.name;
  }
  // One malformed date fails the whole conversion, even when the records before it are good.
  auto bad = daily_pnl_series_from_records({{"2024-01-01", 1}, {"2024/01/05", 2}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid date `2024/01/05`: expected YYYY-MM-DD");
  // A bad date in a record without value is never read.
  EXPECT_TRUE(daily_pnl_series_from_records({{"2024/01/05", std::nullopt}}));
}

struct PnlFetchTest : ::testing::Test, testing::PnlFixture {
  const std::string label = "GET /alphas/A1/recordsets/pnl";
  // The cumulative values 1, 3, 6 give the daily values 2 and 3, since the first record has
  // nothing to be compared with.
  void good_series() {
    pnl->set_cumulative("A1", {{"2024-01-01", 1}, {"2024-01-02", 3}, {"2024-01-03", 6}});
  }
  static std::vector<milliseconds> times(int n, milliseconds each) {
    return std::vector<milliseconds>(static_cast<std::size_t>(n), each);
  }
};

TEST_F(PnlFetchTest, RetriesFailuresWithFixedWaitsUpToTheirLimits) {
  good_series();
  // Two failures stay below the limit of three attempts, so the third request gets the good
  // series.
  brain.script("GET", fakes::kFakePnlPattern, fakes::FakeAnswer::text("boom", 500), 2);
  auto series = fetch_alpha_pnl_series(context(), "A1");
  ASSERT_TRUE(series) << series.error().full_text();
  EXPECT_EQ(series->values, (std::vector<double>{2, 3}));
  EXPECT_EQ(pnl_gets(), 3u);
  EXPECT_EQ(sleeper.waits(), times(2, seconds(2)));

  // Waits and requests accumulate over the test, so both are cleared before the second half counts
  // again.
  sleeper.clear();
  brain.clear_requests();
  // The third failure is final and no wait follows it: three requests, two waits.
  brain.script("GET", fakes::kFakePnlPattern, fakes::FakeAnswer::text("boom", 500), 3);
  series = fetch_alpha_pnl_series(context(), "A1");
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().message(), label + " returned error status");
  EXPECT_EQ(pnl_gets(), 3u);
  // The pacing adds nothing after a 2 s wait.
  EXPECT_EQ(sleeper.waits(), times(2, seconds(2)));
}

TEST_F(PnlFetchTest, EmptyBodiesAndEmptySeriesAreTriedTenTimes) {
  // A body of nothing but whitespace counts as empty. Ten attempts have nine waits between them.
  brain.script("GET", fakes::kFakePnlPattern, fakes::FakeAnswer::text(" \n\t \r\n"), 10);
  auto series = fetch_alpha_pnl_series(context(), "A1");
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().message(), "alpha pnl response body is empty");
  EXPECT_EQ(pnl_gets(), 10u);
  EXPECT_EQ(sleeper.waits(), times(9, seconds(3)));

  sleeper.clear();
  brain.clear_requests();
  // A single record is a valid answer but yields no difference, so the processed series is empty
  // and is retried like an empty body.
  pnl->set_cumulative("A1", {{"2024-01-01", 1}});
  series = fetch_alpha_pnl_series(context(), "A1");
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().message(), "alpha pnl series is empty after processing");
  EXPECT_EQ(pnl_gets(), 10u);
  EXPECT_EQ(sleeper.waits(), times(9, seconds(3)));
}

TEST_F(PnlFetchTest, TheCountersAreIndependent) {
  good_series();
  // Two failures, nine blank bodies and nine empty series still end in the series.
  brain.script("GET", fakes::kFakePnlPattern, fakes::FakeAnswer::text("x", 502), 2);
  brain.script("GET", fakes::kFakePnlPattern, fakes::FakeAnswer::text(""), 9);
  brain.script("GET", fakes::kFakePnlPattern,
               fakes::FakeAnswer::json(fakes::fake_pnl_recordset_body({{"2024-01-01", 1}})), 9);
  auto series = fetch_alpha_pnl_series(context(), "A1");
  ASSERT_TRUE(series) << series.error().full_text();
  // Each kind of trouble stays one short of its own limit of 3, 10 and 10, so 2 + 9 + 9 + 1 makes
  // 21 requests. A counter shared between them would have given up earlier.
  EXPECT_EQ(pnl_gets(), 21u);
}

TEST_F(PnlFetchTest, UnreadableAnswersCarryTheBodyOnOneLine) {
  struct Case {
    const char* body;
    std::string message;
  };
  // The tab and the newline each become one space, hence the space at the end of the first
  // message. The second body is valid JSON of the wrong shape, which gets a message of its own.
  const Case cases[] = {
      {"not\tjson\n", "failed to parse " + label + " response as JSON: not json "},
      {R"({"records": null})", "failed to parse " + label + R"( response: {"records": null})"},
  };
  for (const Case& c : cases) {
    brain.script("GET", fakes::kFakePnlPattern, fakes::FakeAnswer::json(c.body), 3);
    auto series = fetch_alpha_pnl_series(context(), "A1");
    ASSERT_FALSE(series) << c.body;
    EXPECT_EQ(series.error().message(), c.message);
    EXPECT_GE(series.error().chain().size(), 2u) << "the reader's error is the cause";
  }
  // Unreadable answers share the three-attempt limit: two cases of three requests each.
  EXPECT_EQ(pnl_gets(), 6u);
}

TEST_F(PnlFetchTest, NonFiniteValuesHaveNoValueAndABadDateEndsAtOnce) {
  // The three non-finite texts leave their dates without a value, so 5 January is compared with 1
  // January: 4 - 1 = 3, the only entry.
  pnl->set_body("A1", R"({"records":[["2024-01-01",1],["2024-01-02","nan"],)"
                      R"(["2024-01-03","inf"],["2024-01-04","-Infinity"],["2024-01-05",4]]})");
  auto series = fetch_alpha_pnl_series(context(), "A1");
  ASSERT_TRUE(series) << series.error().full_text();
  EXPECT_EQ(series->values, (std::vector<double>{3}));
  EXPECT_EQ(pnl_date(series->days[0]), year(2024) / month(1) / std::chrono::day(5));

  brain.clear_requests();
  pnl->set_cumulative("A1", {{"2024-01-01", 1}, {"2024/01/05", 2}});
  series = fetch_alpha_pnl_series(context(), "A1");
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().message(), "invalid date `2024/01/05`: expected YYYY-MM-DD");
  // A bad date is not retried, unlike an unreadable body.
  EXPECT_EQ(pnl_gets(), 1u);
}

TEST_F(PnlFetchTest, ARejectedCallLogsInOnceAndOnlyTheResentAnswerCounts) {
  good_series();
  // The rejected call is sent again right after the login, without a wait.
  brain.script("GET", fakes::kFakePnlPattern, fakes::FakeBrainServer::unauthorized());
  auto series = fetch_alpha_pnl_series(context(), "A1");
  ASSERT_TRUE(series) << series.error().full_text();
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(pnl_gets(), 2u);
  EXPECT_TRUE(sleeper.waits().empty());

  // Rejected again after the re-login: a status failure, retried after 2 s.
  brain.clear_requests();
  // Both the first call and its resend are rejected. Together they count as one failure, and the
  // next attempt succeeds: three requests but a single login.
  brain.script("GET", fakes::kFakePnlPattern, fakes::FakeBrainServer::unauthorized(), 2);
  series = fetch_alpha_pnl_series(context(), "A1");
  ASSERT_TRUE(series) << series.error().full_text();
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(pnl_gets(), 3u);
  EXPECT_EQ(sleeper.waits(), times(1, seconds(2)));

  // A 403 without the authentication phrases is a plain status failure.
  brain.clear_requests();
  brain.script("GET", fakes::kFakePnlPattern, fakes::FakeAnswer::json(R"({"detail":"no"})", 403));
  ASSERT_TRUE(fetch_alpha_pnl_series(context(), "A1"));
  // Clearing the requests also resets the login count, so zero here refers to this fetch alone.
  EXPECT_EQ(logins(), 0u);
  EXPECT_EQ(pnl_gets(), 2u);
}

TEST_F(PnlFetchTest, TheIdIsOnePathSegmentAndTheLabelKeepsItAsGiven) {
  // Unescaped, the slash would split the id into two path segments and address something else.
  pnl->set_cumulative("a/b", {{"2024-01-01", 1}, {"2024-01-02", 3}});
  ASSERT_TRUE(fetch_alpha_pnl_series(context(), "a/b"));
  ASSERT_EQ(brain.requests().size(), 1u);
  EXPECT_EQ(brain.requests()[0].path, "/alphas/a%2Fb/recordsets/pnl");

  brain.script("GET", fakes::kFakePnlPattern, fakes::FakeAnswer::text("", 500), 3);
  auto failed = fetch_alpha_pnl_series(context(), "a/b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "GET /alphas/a/b/recordsets/pnl returned error status");

  brain.clear_requests();
  // An empty id is refused before anything is sent.
  EXPECT_FALSE(fetch_alpha_pnl_series(context(), ""));
  EXPECT_EQ(brain.requests().size(), 0u);
}

// Each request's arrival on the virtual clock.
struct PacedPnlTest : PnlFetchTest {
  // Guards arrivals, which the route handler fills and gaps() reads.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // How many 429 answers are still to be given; the handler counts it down.
  std::atomic<int> rate_limited{0};
  // When empty, the 429 is sent without the header.
  std::string retry_after = "7";

  PacedPnlTest() {
    brain.route("GET", fakes::kFakePnlPattern,
                [this](fakes::FakeBrainServer&, const fakes::BrainCall& call) {
                  {
                    // Recorded before the answer is chosen, so rejected and rate-limited requests
                    // show up in the gaps too.
                    std::lock_guard lock(mutex);
                    arrivals.push_back(clock.now_monotonic());
                  }
                  // Comes before the rate limit, so a call without a session does not use up one
                  // of the planned 429 answers.
                  if (!call.session) return fakes::FakeBrainServer::unauthorized();
                  if (rate_limited > 0) {
                    --rate_limited;
                    auto answer = fakes::FakeAnswer::json(R"({"detail":"slow down"})", 429);
                    if (!retry_after.empty()) answer.header("Retry-After", retry_after);
                    return answer;
                  }
                  return fakes::FakeAnswer::json(
                      fakes::fake_pnl_recordset_body({{"2024-01-01", 1}, {"2024-01-02", 3}}));
                });
  }
  // Gives one gap fewer than there were requests, and nothing for zero or one.
  std::vector<milliseconds> gaps() {
    std::lock_guard lock(mutex);
    std::vector<milliseconds> out;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
      out.push_back(std::chrono::duration_cast<milliseconds>(arrivals[i] - arrivals[i - 1]));
    }
    return out;
  }
};

TEST_F(PacedPnlTest, RequestsOfOneContextAreASecondApart) {
  // The pacing lives in the context, so all three fetches have to use this same one.
  const auto shared = context();
  for (const char* id : {"A1", "A2", "A3"}) ASSERT_TRUE(fetch_alpha_pnl_series(shared, id));
  EXPECT_EQ(gaps(), (std::vector<milliseconds>{seconds(1), seconds(1)}));
  // A pause of the caller counts towards the spacing.
  sleeper.sleeper()(stop.get_token(), milliseconds(400));
  ASSERT_TRUE(fetch_alpha_pnl_series(shared, "A4"));
  // The 400 ms already spent leave 600 ms to wait; were the pause ignored, the gap would be 1.4 s.
  EXPECT_EQ(gaps().back(), seconds(1));
  // Another context has a pacer of its own.
  ASSERT_TRUE(fetch_alpha_pnl_series(context(), "A5"));
  EXPECT_EQ(gaps().back(), milliseconds(0));
}

TEST_F(PacedPnlTest, A429HoldsEveryRequestOfTheRunForItsRetryAfter) {
  const auto shared = context();
  rate_limited = 1;
  ASSERT_TRUE(fetch_alpha_pnl_series(shared, "A1"));
  ASSERT_TRUE(fetch_alpha_pnl_series(shared, "A2"));
  // The first gap is the Retry-After before A1 is sent again, the second the ordinary spacing
  // before A2.
  EXPECT_EQ(gaps(), (std::vector<milliseconds>{seconds(7), seconds(1)}));

  // Without a usable Retry-After 5 s; never more than 300 s.
  for (const char* value : {"", "soon", "100000"}) {
    // Leaves just the 429 and its resend in the list, hence a single gap per pass.
    arrivals.clear();
    retry_after = value;
    rate_limited = 1;
    ASSERT_TRUE(fetch_alpha_pnl_series(shared, "A1")) << value;
    EXPECT_EQ(gaps(), (std::vector<milliseconds>{std::string(value) == "100000" ? seconds(300)
                                                                                : seconds(5)}))
        << value;
  }
}

TEST_F(PacedPnlTest, TenRateLimitsInARowEndTheFetch) {
  // Rate limits have their own limit of ten in a row, where other error statuses end the fetch
  // after three.
  rate_limited = 10;
  retry_after = "1";
  auto series = fetch_alpha_pnl_series(context(), "A1");
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().message(), label + " returned error status");
  EXPECT_TRUE(series.error().is(common::ErrorKind::kRateLimited));
  EXPECT_EQ(pnl_gets(), 10u);

  // Nine, then a success.
  brain.clear_requests();
  rate_limited = 9;
  EXPECT_TRUE(fetch_alpha_pnl_series(context(), "A1"));
  EXPECT_EQ(pnl_gets(), 10u);
}

TEST_F(PacedPnlTest, AStopEndsAWaitAtOnce) {
  rate_limited = 1;
  retry_after = "60";
  // Reacts only to the long Retry-After wait, so a short pacing wait cannot trigger the stop.
  sleeper.on_wait([this](milliseconds d) {
    if (d >= seconds(60)) stop.request_stop();
  });
  auto series = fetch_alpha_pnl_series(context(), "A1");
  ASSERT_FALSE(series);
  EXPECT_TRUE(series.error().is(common::ErrorKind::kAborted));
  EXPECT_EQ(pnl_gets(), 1u);
}

TEST_F(PnlFetchTest, AStopAbortsTheRequestInFlight) {
  brain.script("GET", fakes::kFakePnlPattern, fakes::FakeAnswer::hanging());
  // Holds the stop back until the request has reached the server, so it interrupts a call in
  // flight and not one yet to start. Real time is used here because the hanging answer involves no
  // fake wait.
  std::thread stopper([this] {
    while (pnl_gets() == 0) std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto series = fetch_alpha_pnl_series(context(), "A1");
  // Has to come before the first ASSERT: a failed one returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(series);
  EXPECT_TRUE(series.error().is(common::ErrorKind::kAborted));
  EXPECT_EQ(series.error().message(), kPnlFetchStoppedText);
  // The generous bound only tells an aborted request from one left hanging.
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
  EXPECT_EQ(pnl_gets(), 1u);
  EXPECT_TRUE(sleeper.waits().empty());
}

TEST_F(PnlFetchTest, AnAnswerUnderAnotherUsersSessionIsRefused) {
  good_series();
  auto other = context();
  other.brain_user_id = "UB99999";
  auto series = fetch_alpha_pnl_series(other, "A1");
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().message(), kPnlWorkspaceMismatchText);
  // The request is made once and its answer refused, so a user mismatch is not retried.
  EXPECT_EQ(pnl_gets(), 1u);
  EXPECT_FALSE(check_pnl_session_user(other));
  EXPECT_TRUE(check_pnl_session_user(context()));
}

}  // namespace
}  // namespace signalyard::app_service::alphas
