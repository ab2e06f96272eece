/*
 * Runs the refresh of submitted alphas against the fake platform and then looks at three things:
 * the requests sent, the rows stored and the status counts. A test first sets up what the platform
 * lists and what the local database already holds, then calls `refresh` and compares. Pauses go
 * through the fixture's virtual sleeper, so waits for rate limits are checked from the recorded
 * list without real delay.
 */
#include "app_service/check/qualified_check_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app_service/check/qualified_check_fixture.h"
#include "fakes/fake_brain_pnl.h"

namespace signalyard::app_service::alphas {
namespace {

using namespace std::chrono_literals;
using testing::must;
using testing::peer_alpha;
using testing::series_rows;

// Used for both the platform's record and the local row, so the two agree on the submission.
constexpr const char* kSubmitted = "2026-02-01T00:00:00Z";

// Members are built in order of declaration: `ctx` pins the workspace of `f`, and `pnl` is made
// from `ctx`, so neither can move up.
struct RefreshTest : ::testing::Test {
  testing::CheckFixture f;
  std::shared_ptr<fakes::FakeBrainPnl> platform_pnl = fakes::install_fake_brain_pnl(f.sync.brain);
  QualifiedCheckContext ctx = f.context();
  PnlFetchContext pnl = f.pnl(ctx);

  // Listed by the platform, with a record and a PnL recordset.
  void listed(const std::string& id) {
    f.sync.library->add(id, "2025-06-01T00:00:00Z",
                        testing::platform_body(id, std::string("USA"), kSubmitted));
    // The recordset is set as cumulative values, made from the same kind of day values that
    // `series_rows` puts in the cache.
    platform_pnl->set_cumulative(id, testing::cumulative(testing::correlated_days(0.3)));
  }
  common::Status refresh() { return refresh_submitted_alphas(ctx, pnl); }
  QualifiedAlphaCheckStatus status() const { return f.status->snapshot(); }
  std::size_t pnl_requests() const { return f.sync.brain.count("GET", fakes::kFakePnlPattern); }
};

TEST_F(RefreshTest, OnlyAlphasNotKnownAsSubmittedAndActiveAreReadAndOnlyMissingSeriesFetched) {
  listed("KNOWN");
  f.add(peer_alpha("KNOWN", "USA", kSubmitted));
  f.cache("KNOWN", series_rows(0.3));
  listed("UNCACHED");
  f.add(peer_alpha("UNCACHED", "USA", kSubmitted));
  listed("EMPTY");
  f.add(peer_alpha("EMPTY", "USA", kSubmitted));
  // A cache row with no days in it counts as a missing series and is fetched again.
  f.cache("EMPTY", {});
  listed("RETIRED");
  auto retired = peer_alpha("RETIRED", "USA", kSubmitted);
  // Not active locally, so its record must be read again; its cached series is still good and
  // costs no PnL request.
  retired.status = "DECOMMISSIONED";
  f.add(retired);
  f.cache("RETIRED", series_rows(0.3));
  listed("NEW");

  must(refresh());
  // KNOWN, UNCACHED and EMPTY are submitted and active in the local table, so their records are
  // not read.
  EXPECT_EQ(f.sync.library->fetches(), (std::map<std::string, int>{{"NEW", 1}, {"RETIRED", 1}}));
  for (const auto& [id, n] : std::map<std::string, std::size_t>{
           {"KNOWN", 0}, {"UNCACHED", 1}, {"EMPTY", 1}, {"RETIRED", 0}, {"NEW", 1}}) {
    EXPECT_EQ(f.sync.brain.count("GET", "/alphas/" + id + "/recordsets/pnl"), n) << id;
  }
  const auto s = status();
  EXPECT_EQ(s.total_submitted_count, 5u);
  EXPECT_EQ(s.processed_submitted_count, 5u);
  // Known, with a cache row when it began: KNOWN, and EMPTY (its empty row was refetched).
  EXPECT_EQ(s.cached_submitted_count, 2u);
  // The record just read replaced the local "DECOMMISSIONED".
  EXPECT_EQ(f.column("SELECT status FROM alphas WHERE alpha_id = 'RETIRED'"),
            (std::vector<std::string>{"ACTIVE"}));
  // KNOWN and RETIRED kept their rows, EMPTY's was replaced, and UNCACHED and NEW gained one: five
  // in all.
  EXPECT_EQ(f.column("SELECT COUNT(*) || '' FROM alpha_pnl_series_cache"),
            (std::vector<std::string>{"5"}));
  // One page: no page pause.
  EXPECT_EQ(std::count(f.sleeps.begin(), f.sleeps.end(), 2000ms), 0);
}

TEST_F(RefreshTest, ACountOfZeroReadsOnePageAndStillHandlesItsAlphas) {
  listed("A1");
  fakes::FakeAnswer page;
  page.body = R"({"count":0,"next":null,"previous":null,"results":[{"id":"A1","dateCreated":)"
              R"("2025-06-01T00:00:00Z","settings":{},"tags":[],"classifications":[]}]})";
  // The scripted page answers one request. The total comes from its `count` of 0, while the
  // processed number counts the alphas in `results`, so it ends at 1, above the total.
  f.sync.brain.script("GET", "/users/self/alphas", page, 1);
  must(refresh());
  EXPECT_EQ(f.sync.brain.count("GET", "/users/self/alphas"), 1u);
  EXPECT_EQ(status().total_submitted_count, 0u);
  EXPECT_EQ(status().processed_submitted_count, 1u);
  EXPECT_EQ(f.sync.library->fetches().at("A1"), 1);
}

TEST_F(RefreshTest, ListingAndAlphaReadsRepeatAfterA429ForItsRetryAfter) {
  listed("A1");
  fakes::FakeAnswer limited;
  limited.status = 429;
  limited.headers = {{"Retry-After", "7"}};
  f.sync.brain.script("GET", "/users/self/alphas", limited, 2);
  // With no Retry-After header the wait falls back to 5 seconds, which sets the alpha read's
  // single pause apart from the listing's two of 7 seconds.
  limited.headers = {};
  f.sync.brain.script("GET", "/alphas/{id}", limited, 1);
  must(refresh());
  // Two limited answers and the one that worked. The library counts only the reads it answered
  // itself, so the scripted 429 does not show in `fetches`.
  EXPECT_EQ(f.sync.brain.count("GET", "/users/self/alphas"), 3u);
  EXPECT_EQ(f.sync.library->fetches().at("A1"), 1);
  EXPECT_EQ(std::count(f.sleeps.begin(), f.sleeps.end(), 7000ms), 2);
  EXPECT_EQ(std::count(f.sleeps.begin(), f.sleeps.end(), 5000ms), 1);

  // Five in a row end the refresh with the listing's own text.
  f.sync.brain.script("GET", "/users/self/alphas", limited, 5);
  auto failed = refresh();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("429"), std::string::npos) << failed.error().message();
  // Three requests from the first refresh and five from this one: the fifth 429 ends it without a
  // sixth try.
  EXPECT_EQ(f.sync.brain.count("GET", "/users/self/alphas"), 8u);
}

TEST_F(RefreshTest, FailuresEndTheRefresh) {
  // A cached date that does not read.
  listed("BAD");
  f.add(peer_alpha("BAD", "USA", kSubmitted));
  f.cache("BAD", {{"2024-13-01", 1.0}});
  auto bad = refresh();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("2024-13-01"), std::string::npos);
  // A cached series with an unreadable date is an error, not a missing series, so no fetch is made
  // to replace it.
  EXPECT_EQ(pnl_requests(), 0u);
}

TEST_F(RefreshTest, AnAnswerUnderAnotherUsersSessionIsNeverStored) {
  listed("NEW");
  // The session now belongs to someone else (an account switch while the check runs).
  f.sync.brain.add_account({.username = "other@example.com", .password = "pw", .user_id = "UX9"});
  // `ctx` was pinned to the first user when the test was built, so from here the login and the
  // pinned workspace belong to different users.
  f.sync.sessions->state.credentials = wqb::session::BrainCredentials{"other@example.com", "pw"};
  auto refreshed = refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), kCheckWorkspaceMismatchText);
  EXPECT_EQ(f.column("SELECT COUNT(*) || '' FROM alphas"), (std::vector<std::string>{"0"}));
  // The mismatch is found before any alpha record is read, not just before the write.
  EXPECT_EQ(f.sync.library->fetch_total(), 0u);
}

}  // namespace
}  // namespace signalyard::app_service::alphas
