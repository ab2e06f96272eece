/*
 * Checks one step of the qualified-alpha check: finding a target's region, reading the pool of
 * submitted peers for it, loading the series and ranking peers by correlation. Tests store alphas
 * and series with known correlations, call `evaluate` and compare the peers' ids in order. `maps`
 * lives through a whole test, so a second `evaluate` shows what the first one remembered: regions,
 * pools, failures and series read ahead. The last test covers the worker threads on their own.
 */
#include "app_service/check/qualified_check_target.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app_service/check/qualified_check_fixture.h"

namespace signalyard::app_service::alphas {
namespace {

using testing::must;
using testing::peer_alpha;
using testing::series_rows;
using testing::target_alpha;

// `pnl` carries the storage that `evaluate` queries, so a test can swap the workspace there
// without touching `ctx`.
struct TargetStepTest : ::testing::Test {
  testing::CheckFixture f;
  QualifiedCheckContext ctx = f.context();
  PnlFetchContext pnl = f.pnl(ctx);
  QualifiedCheckMaps maps;

  // Reads an alpha's record from the platform. The step turns to it when the local row has a NULL
  // region, so the count of `/alphas/{id}` requests shows whether it was used.
  AlphaReader reader() {
    return [this](const std::string& id) { return fetch_alpha_repeating(ctx, id); };
  }
  common::Result<SelfCorrelationOutcome> evaluate(const std::string& id) {
    return evaluate_target_self_correlation(pnl.storage, id, pnl, maps, reader());
  }
  // A local alpha with a cached series of the given correlation to the targets' series.
  void add(const testing::LocalAlpha& a, double correlation) {
    // The alpha's row goes in first, because a cache row needs it.
    f.add(a);
    f.cache(a.id, series_rows(correlation));
  }
  static std::vector<std::string> ids(const SelfCorrelationOutcome& o) {
    std::vector<std::string> out;
    for (const auto& p : o.peers) out.push_back(p.alpha_id);
    return out;
  }
  static std::vector<std::string> ids(const std::vector<PeerCandidate>& pool) {
    std::vector<std::string> out;
    for (const auto& p : pool) out.push_back(p.alpha_id);
    return out;
  }
};

TEST_F(TargetStepTest, PoolsMatchRegionsInUpperCaseAndTheEmptyRegionWithNone) {
  add(peer_alpha("P-USA", "USA", "2026-03-01T00:00:00Z"), 0.2);
  add(peer_alpha("P-usa", "usa", "2026-03-03T00:00:00Z"), 0.3);
  auto lower_active = peer_alpha("P-active", "Usa", "2026-03-02T00:00:00Z");
  // Status is matched without regard to case, like the region, so this peer belongs to the pool.
  lower_active.status = "active";
  add(lower_active, 0.4);
  auto gone = peer_alpha("P-gone", "USA", "2026-03-04T00:00:00Z");
  gone.status = "DECOMMISSIONED";
  add(gone, 0.5);
  // An empty submission date counts as not submitted, just as NULL does.
  auto unsubmitted = peer_alpha("P-unsubmitted", "USA", "");
  add(unsubmitted, 0.5);
  add(peer_alpha("P-empty", "", "2026-03-01T00:00:00Z"), 0.6);
  add(peer_alpha("P-null", std::nullopt, "2026-03-02T00:00:00Z"), 0.7);
  add(peer_alpha("P-EUR", "EUR", "2026-03-02T00:00:00Z"), 0.8);

  struct Case {
    const char* region;
    std::vector<std::string> pool;
  };
  // Each pool runs from the latest submission to the earliest: P-usa on 3 March, P-active on the
  // 2nd, P-USA on the 1st. P-gone is left out by its status and P-unsubmitted by its date.
  const Case cases[] = {
      {"USA", {"P-usa", "P-active", "P-USA"}},
      {"usa", {"P-usa", "P-active", "P-USA"}},
      {"", {"P-null", "P-empty"}},
      {"eur", {"P-EUR"}},
      {"ASI", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(must(read_peer_pool(f.paths(), c.region))), c.pool) << c.region;
  }

  // Targets stored as "usa" and "" find those pools and correlate with every member.
  add(target_alpha("T-usa", "usa"), 1.0);
  add(target_alpha("T-empty", ""), 1.0);
  const auto usa = must(evaluate("T-usa"));
  // The outcome is ordered by correlation instead, 0.4, 0.3, 0.2, so P-active moves ahead of
  // P-usa.
  EXPECT_EQ(ids(usa), (std::vector<std::string>{"P-active", "P-usa", "P-USA"}));
  ASSERT_TRUE(usa.highest_correlation);
  EXPECT_NEAR(*usa.highest_correlation, 0.4, 1e-12);
  EXPECT_EQ(ids(must(evaluate("T-empty"))), (std::vector<std::string>{"P-null", "P-empty"}));
  // Pools are remembered under the region as the target has it, "usa", not under its upper-case
  // form.
  EXPECT_EQ(maps.peer_pools.count("usa"), 1u);
  EXPECT_EQ(maps.peer_pools.count(""), 1u);
  // An empty region is still a known one, so even T-empty needs no read from the platform.
  EXPECT_EQ(f.sync.brain.count("GET", "/alphas/{id}"), 0u);
}

TEST_F(TargetStepTest, PeersComeMostCorrelatedFirstAndTiesKeepPoolOrder) {
  add(target_alpha("T"), 1.0);
  // Pool order: latest submission first.
  add(peer_alpha("P-090", "USA", "2026-03-05T00:00:00Z"), 0.9);
  add(peer_alpha("P-095", "USA", "2026-03-04T00:00:00Z"), 0.95);
  add(peer_alpha("P-tie-late", "USA", "2026-03-03T00:00:00Z"), 0.5);
  add(peer_alpha("P-tie-early", "USA", "2026-03-02T00:00:00Z"), 0.5);
  // Constant on the common dates: no correlation, left out.
  f.add(peer_alpha("P-flat", "USA", "2026-03-01T00:00:00Z"));
  // Equal values have no variance, so the correlation would divide by zero and is undefined.
  f.cache("P-flat", {{"2024-01-01", 2.0}, {"2024-01-02", 2.0}, {"2024-01-03", 2.0}});

  const auto outcome = must(evaluate("T"));
  EXPECT_EQ(ids(outcome),
            (std::vector<std::string>{"P-095", "P-090", "P-tie-late", "P-tie-early"}));
  ASSERT_TRUE(outcome.highest_correlation);
  EXPECT_NEAR(*outcome.highest_correlation, 0.95, 1e-12);
  EXPECT_EQ(outcome.peers.front().name, "name-P-095");
  // Both peers hold the same series, so the values are exactly equal and only the pool order
  // decides between them.
  EXPECT_EQ(outcome.peers[2].correlation, outcome.peers[3].correlation);
}

TEST_F(TargetStepTest, ATargetAloneInItsPoolHasNoPeers) {
  // The target is itself submitted and active in USA, so the pool holds it. It must be skipped, or
  // it would report a correlation of 1.0 with itself.
  add(peer_alpha("T", "USA", "2026-03-01T00:00:00Z"), 1.0);
  const auto outcome = must(evaluate("T"));
  EXPECT_TRUE(outcome.peers.empty());
  EXPECT_FALSE(outcome.highest_correlation);
}

TEST_F(TargetStepTest, ANullRegionCostsOneAlphaReadAndIsRemembered) {
  f.sync.library->add("T-null", "2025-06-01T00:00:00Z",
                      testing::platform_body("T-null", std::string("usa")));
  add(target_alpha("T-null", std::nullopt), 1.0);
  add(peer_alpha("P", "USA", "2026-03-01T00:00:00Z"), 0.3);

  // The region comes from the platform as "usa" and still finds the peer stored under "USA".
  EXPECT_EQ(ids(must(evaluate("T-null"))), (std::vector<std::string>{"P"}));
  EXPECT_EQ(ids(must(evaluate("T-null"))), (std::vector<std::string>{"P"}));
  // Two evaluations, one read: the second takes the region from `maps`.
  EXPECT_EQ(f.sync.brain.count("GET", "/alphas/{id}"), 1u);
  EXPECT_EQ(maps.alpha_regions.at("T-null"), "usa");
  EXPECT_EQ(maps.alpha_details.count("T-null"), 1u);
}

TEST_F(TargetStepTest, ATargetWithoutAnyRegionFailsTwiceTheSecondTimeWithoutReading) {
  f.sync.library->add("T-none", "2025-06-01T00:00:00Z",
                      testing::platform_body("T-none", std::nullopt));
  add(target_alpha("T-none", std::nullopt), 1.0);

  auto first = evaluate("T-none");
  ASSERT_FALSE(first);
  // Neither the local row nor the platform's record names a region. That outcome is remembered
  // too, so the second call can fail without asking again.
  EXPECT_EQ(first.error().message(), kTargetWithoutRegionText);
  EXPECT_EQ(f.sync.brain.count("GET", "/alphas/{id}"), 1u);

  // No workspace at all now: a query would fail with the workspace text instead.
  pnl.storage.active_workspace = std::make_shared<storage::ActiveWorkspaceSlot>();
  auto second = evaluate("T-none");
  ASSERT_FALSE(second);
  // The same text as before shows that the call ended before it touched the storage.
  EXPECT_EQ(second.error().message(), kTargetWithoutRegionText);
  EXPECT_EQ(f.sync.brain.count("GET", "/alphas/{id}"), 1u);
}

TEST_F(TargetStepTest, TheTargetsOwnProblemsFailTheCallAndAPeersNeverDoes) {
  // An empty cached list and a fetch that fails: the target's load error, unchanged.
  f.add(target_alpha("T-empty"));
  // The empty list is no usable series, so the load goes on to a fetch, which meets the scripted
  // 404.
  f.cache("T-empty", {});
  add(peer_alpha("P", "USA", "2026-03-01T00:00:00Z"), 0.3);
  fakes::FakeAnswer missing;
  missing.status = 404;
  f.sync.brain.script("GET", "/alphas/{id}/recordsets/pnl", missing, 3);
  auto empty = evaluate("T-empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "GET /alphas/T-empty/recordsets/pnl returned error status");

  // A peer with a bad cached date is left out; the other peer still counts.
  f.add(peer_alpha("P-bad", "USA", "2026-03-02T00:00:00Z"));
  f.cache("P-bad", {{"2024-13-01", 1.0}, {"2024-01-02", 2.0}});
  add(target_alpha("T"), 1.0);
  EXPECT_EQ(ids(must(evaluate("T"))), (std::vector<std::string>{"P"}));
  // A cached date that does not read is remembered as a failure of this peer, unlike the failed
  // cache read in the next test, which is tried again.
  EXPECT_EQ(maps.pnl_failures.count("P-bad"), 1u);
}

TEST_F(TargetStepTest, APeerWhoseLoadMayWorkLaterIsTriedAgainByTheNextTarget) {
  add(target_alpha("T1"), 1.0);
  add(target_alpha("T2"), 1.0);
  add(peer_alpha("P", "USA", "2026-03-01T00:00:00Z"), 0.3);
  add(peer_alpha("P-unreadable", "USA", "2026-03-02T00:00:00Z"), 0.5);
  {
    auto db = must(storage::open_workspace_database(f.paths()));
    // Written with SQL because the fixture's `cache` takes numbers, and the row needs a null where
    // the value belongs.
    must(
        db.execute("UPDATE alpha_pnl_series_cache SET series_json = '[[\"2024-01-01\",null]]' "
                   "WHERE alpha_id = 'P-unreadable'"));
  }
  EXPECT_EQ(ids(must(evaluate("T1"))), (std::vector<std::string>{"P"}));
  // A failed cache read is not remembered: repaired, the peer counts for the next target.
  f.cache("P-unreadable", series_rows(0.5));
  // The repaired peer has 0.5 against P's 0.3 and so comes first. T2 reuses the same `maps`, so a
  // remembered failure would have kept it out.
  EXPECT_EQ(ids(must(evaluate("T2"))), (std::vector<std::string>{"P-unreadable", "P"}));
  EXPECT_EQ(maps.settled_peers.count("USA"), 1u);
}

TEST_F(TargetStepTest, ASeriesReadAheadStandsForTheTargetsOwnCacheRead) {
  add(target_alpha("T"), 1.0);
  add(target_alpha("T-next"), 1.0);
  add(peer_alpha("P", "USA", "2026-03-01T00:00:00Z"), 0.3);
  prefetch_target_series(f.paths(), "T", maps);
  ASSERT_TRUE(maps.prefetched);
  // Read ahead at 1.0 to the base series: its correlation with P stays 0.3.
  f.cache("T", series_rows(0.3));
  const auto outcome = must(evaluate("T"));
  ASSERT_TRUE(outcome.highest_correlation);
  // Had the target been read from the cache again, its series would equal P's and the result would
  // be 1.0. The 0.3 proves that the copy read ahead was used.
  EXPECT_NEAR(*outcome.highest_correlation, 0.3, 1e-12);
  // The copy is used up by its target and not kept for a later one.
  EXPECT_FALSE(maps.prefetched);

  // One read ahead for another target is dropped: T-next is read when its turn comes.
  prefetch_target_series(f.paths(), "T-next", maps);
  f.cache("T-next", series_rows(0.3));
  f.add(target_alpha("T-other"));
  f.cache("T-other", series_rows(1.0));
  EXPECT_TRUE(must(evaluate("T-other")).highest_correlation);
  // Evaluating T-other dropped the copy read ahead, so T-next comes from the cache, where its
  // series now equals P's: 1.0. The dropped copy would have given 0.3.
  EXPECT_NEAR(*must(evaluate("T-next")).highest_correlation, 1.0, 1e-12);

  // Nothing is read ahead of an alpha the run knows, nor of a row the load handles itself.
  f.add(target_alpha("T-bad-date"));
  f.cache("T-bad-date", {{"2024-13-01", 1.0}});
  f.add(target_alpha("T-empty"));
  f.cache("T-empty", {});
  // T is already in `maps`, the next two have rows that the normal load must deal with, and the
  // last has no cache row.
  for (const char* id : {"T", "T-bad-date", "T-empty", "T-without-row"}) {
    prefetch_target_series(f.paths(), id, maps);
    EXPECT_FALSE(maps.prefetched) << id;
  }
}

TEST(CorrelationWorkersTest, EachRoundCoversEveryIndexOnceAndRunsItsSideTaskOnce) {
  for (const unsigned threads : {1u, 4u}) {
    // One object serves all 300 rounds, so work or a side task left over from an earlier round
    // would show up in a later count.
    CorrelationWorkers workers(threads);
    for (std::size_t round = 0; round < 300; ++round) {
      // Sizes jump about between 1 and 700: round 0 gives 1, round 1 gives 38, round 19 gives 1 +
      // 703 % 700 = 4. Some rounds thus have fewer indices than there are threads.
      const std::size_t count = 1 + round * 37 % 700;
      // Atomic counters let an index covered by two threads show as 2 instead of being a data
      // race. They are local to the round, so `run` must not return while a worker is still using
      // them.
      std::vector<std::atomic<int>> hits(count);
      std::atomic<int> sides{0};
      workers.run(
          count,
          [&](std::size_t begin, std::size_t end) {
            // Ranges are half-open: `end` belongs to the next range, and counting it here would
            // give 2 hits at each border.
            for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
          },
          [&] { sides.fetch_add(1); });
      ASSERT_EQ(sides.load(), 1) << threads << " threads, round " << round;
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(hits[i].load(), 1) << threads << " threads, round " << round << ", index " << i;
      }
    }
  }
}

}  // namespace
}  // namespace signalyard::app_service::alphas
