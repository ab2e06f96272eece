/*
 * Tests the alpha sync, from its helpers up to whole runs against a fake platform and a real
 * database file. A request with both dates lists alphas newest first; one without dates probes the
 * oldest and newest alpha, divides the time between them into windows and lists those oldest
 * first. Either way the listed alphas are fetched one by one and stored a page (100) at a time,
 * and those already stored with their core metrics are skipped. Many expected counts follow from
 * this paging, so a change of page size or listing order changes them.
 */
#include "app_service/sync/alpha_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app_service/sync/alpha_sync_fixture.h"
#include "app_service/sync/alpha_sync_status.h"
#include "common/json/writer.h"
#include "common/task_runtime.h"

namespace signalyard::app_service::alphas {
namespace {

using namespace std::chrono_literals;
using testing::created_text;
using testing::must;
using testing::SyncFixture;

const SyncTime kOrigin = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1};

SyncTime day(int n) { return kOrigin + std::chrono::hours(24 * n); }

// A candidate window starts at 3 days and grows by 3 while it holds few alphas. 7000 or 8000
// settles it at once; a candidate that holds too many (9001 here) falls back to the previous one,
// or to a single day if it is the first. Growth is cut at the range end, and an empty rest yields
// no window.
TEST(ChooseSyncWindows, CandidatesGrowThenSettle) {
  struct Case {
    const char* what;
    int range_days;
    std::map<std::pair<int, int>, std::uint64_t> counts;  // (start day, end day) -> count
    std::vector<std::tuple<int, int, std::uint64_t>> windows;
  };
  // First case: days 0 to 3 hold 2000, so 0 to 6 is tried; its 10000 is too many and 0 to 3 is
  // kept. The search goes on from day 3, finds nothing up to day 9 and adds no window.
  const Case cases[] = {
      {"2000 in 3 days, 10000 in 6", 9, {{{0, 3}, 2000}, {{0, 6}, 10000}}, {{0, 3, 2000}}},
      {"0, 0, 8000 in 3, 6, 9 days", 12, {{{0, 9}, 8000}}, {{0, 9, 8000}}},
      {"12000 at once: one day whatever it holds",
       9,
       {{{0, 3}, 12000}, {{0, 1}, 12000}},
       {{0, 1, 12000}}},
      {"an empty fallback day is taken too", 9, {{{0, 3}, 9001}}, {{0, 1, 0}}},
      {"few alphas up to the range end", 5, {{{0, 3}, 5}, {{0, 5}, 6}}, {{0, 5, 6}}},
      {"empty account", 1, {}, {}},
      {"two taken windows",
       12,
       {{{0, 3}, 7000}, {{3, 6}, 100}, {{3, 9}, 9500}, {{6, 9}, 0}},
       {{0, 3, 7000}, {3, 6, 100}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<SyncTime, SyncTime>> asked;
    auto count = [&](SyncTime lo, SyncTime hi) -> common::Result<std::uint64_t> {
      asked.emplace_back(lo, hi);
      // The count is asked from one second before the window start, so adding it back gives the
      // start day used as the key.
      const auto start = static_cast<int>((lo + 1s - kOrigin) / 24h);
      const auto end = static_cast<int>((hi - kOrigin) / 24h);
      EXPECT_EQ(lo + 1s, day(start)) << c.what << ": counted from one second before the start";
      auto it = c.counts.find({start, end});
      return it == c.counts.end() ? 0 : it->second;
    };
    int probes = 0;
    auto windows = choose_sync_windows(day(0), day(c.range_days), count,
                                       [&](SyncTime, SyncTime, std::uint64_t) { ++probes; });
    ASSERT_TRUE(windows) << c.what;
    std::vector<std::tuple<int, int, std::uint64_t>> got;
    for (const auto& w : *windows) {
      got.emplace_back(static_cast<int>((w.start - kOrigin) / 24h),
                       static_cast<int>((w.end - kOrigin) / 24h), w.count);
    }
    EXPECT_EQ(got, c.windows) << c.what;
    EXPECT_GT(probes, 0) << c.what;
  }
}

TEST(ChooseSyncWindows, ACountFailureEndsTheSearch) {
  auto windows = choose_sync_windows(
      day(0), day(9),
      [](SyncTime, SyncTime) -> common::Result<std::uint64_t> { return common::fail("boom"); },
      [](SyncTime, SyncTime, std::uint64_t) {});
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().message(), "boom");
}

// The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 1500us is not a whole
// number of milliseconds, so it prints as .001500.
TEST(FormatWindowBound, FractionDigitsByPrecision) {
  const SyncTime t = day(0) + 3h + 4min + 5s;
  EXPECT_EQ(format_window_bound(t), "2025-03-01T03:04:05+00:00");
  EXPECT_EQ(format_window_bound(t + 250ms), "2025-03-01T03:04:05.250+00:00");
  EXPECT_EQ(format_window_bound(t + 1500us), "2025-03-01T03:04:05.001500+00:00");
  EXPECT_EQ(format_window_bound(t + 7ns), "2025-03-01T03:04:05.000000007+00:00");
}

TEST(ComputeSyncScopeLabel, Table) {
  using O = std::optional<std::string>;
  // Days are counted inclusively, so 05-01 to 05-03 is 3 days, and equal dates are labelled as
  // today whatever the current date. A missing bound means all data. Reversed, timestamped,
  // impossible (02-30) or unpadded dates are not counted but shown as written.
  const std::tuple<O, O, std::string> cases[] = {
      {std::nullopt, std::nullopt, "全部数据"},
      {"2024-05-01", std::nullopt, "全部数据"},
      {std::nullopt, "2024-05-01", "全部数据"},
      {"2024-05-01", "2024-05-01", "今天数据"},
      {"2024-05-01", "2024-05-03", "近 3 天数据"},
      {"2024-05-01", "2024-05-07", "近 7 天数据"},
      {"2024-05-01", "2024-05-30", "近 30 天数据"},
      {"2024-05-01", "2024-05-10", "近 10 天数据"},
      {"2024-05-01", "2024-05-02", "近 2 天数据"},
      {"2024-04-30", "2024-05-01", "近 2 天数据"},
      {"2024-05-03", "2024-05-01", "2024-05-03 至 2024-05-01"},
      {"2024-05-01 00:00:00+08:00", "2024-05-04 00:00:00+08:00",
       "2024-05-01 00:00:00+08:00 至 2024-05-04 00:00:00+08:00"},
      {"2024-02-30", "2024-03-02", "2024-02-30 至 2024-03-02"},
      {"2024-5-01", "2024-05-03", "2024-5-01 至 2024-05-03"},
  };
  for (const auto& [gte, lte, label] : cases) {
    EXPECT_EQ(compute_sync_scope_label(gte, lte), label)
        << gte.value_or("-") << " " << lte.value_or("-");
  }
}

TEST(AlphaSyncState, StartIsTestAndSetAndEveryChangeIsEmitted) {
  AlphaSyncState state;
  testing::RecordingEventSink events;
  EXPECT_EQ(common::json::write(state.snapshot()),
            R"({"isRunning":false,"hasAttempted":false,"succeeded":false,"phase":"",)"
            R"("scopeLabel":null,"totalCount":0,"scannedCount":0,"syncedCount":0,)"
            R"("skippedCount":0,"failedCount":0,"lastError":null,"startedAt":null,)"
            R"("finishedAt":null})");
  AlphaSyncRequest request{"2024-05-01", "2024-05-07"};
  EXPECT_TRUE(begin_alpha_sync(state, events, request, common::system_clock()));
  // The refused start must change nothing: the label of the first request stays and no second
  // event is sent.
  EXPECT_FALSE(begin_alpha_sync(state, events, {}, common::system_clock()));
  const auto now = state.snapshot();
  EXPECT_TRUE(now.is_running);
  EXPECT_EQ(now.scope_label, "近 7 天数据");
  EXPECT_EQ(now.phase, "正在准备同步线上 Alpha");
  EXPECT_EQ(events.names(), std::vector<std::string>{"alphas:sync-updated"});
}

// Setting both dates selects the listing without windows; the range holds the alphas these tests
// add, which start at 2025-01-01.
AlphaSyncRequest bounded() { return {std::string("2024-01-01"), std::string("2026-01-01")}; }

// per_second alphas share a second: with 3, i = 0 to 2 fall in the first and 3 to 5 in the next,
// so a higher number is never older. The rotating UTC offsets make the order of the date texts
// differ from the order in time, so a sync comparing the texts would go wrong.
void add_alphas(SyncFixture& f, int count, std::int64_t first_second = 0, int per_second = 1,
                const char* prefix = "A") {
  for (int i = 0; i < count; ++i) {
    const int offsets[] = {480, -300, 0, 330};
    f.library->add(fmt::format("{}{:05}", prefix, i),
                   created_text(first_second + i / per_second, offsets[i % 4]));
  }
}

TEST(AlphaSync, EmptyAccountSucceedsWithoutWindows) {
  SyncFixture f;
  const auto status = f.run();
  EXPECT_TRUE(status.succeeded);
  EXPECT_FALSE(status.is_running);
  EXPECT_TRUE(status.has_attempted);
  EXPECT_EQ(status.phase, "线上 Alpha 同步完成");
  EXPECT_EQ(status.total_count, 0u);
  EXPECT_EQ(status.scope_label, "全部数据");
  EXPECT_EQ(f.notifications->sync_completed().size(), 1u);
  const auto names = f.events.names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "alphas:sync-updated");
  EXPECT_EQ(names.back(), "alphas:changed");
  // The two probes, then only window counts (limit 1).
  const auto calls = f.library->list_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].order, "dateCreated");
  EXPECT_EQ(calls[1].order, "-dateCreated");
  for (const auto& call : calls) EXPECT_EQ(call.limit, 1u);
}

TEST(AlphaSync, FullHistoryStoresEveryAlphaOnceAndASecondSyncFetchesNothing) {
  SyncFixture f;
  // One alpha five days before the rest leaves the first 3-day candidate with a count of 1, so the
  // window has to grow past the gap.
  f.library->add("oldest", created_text(0, 480));
  add_alphas(f, 230, 5 * 86400, 3);
  const auto status = f.run();
  EXPECT_TRUE(status.succeeded) << status.last_error.value_or("");
  EXPECT_EQ(status.synced_count, 231u);
  EXPECT_EQ(status.total_count, 231u);
  EXPECT_EQ(f.stored(), 231);
  EXPECT_EQ(f.library->fetch_total(), 231u);
  const auto note = f.notifications->sync_completed();
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0].synced_count, 231u);
  EXPECT_EQ(note[0].scope_label, "全部数据");
  EXPECT_TRUE(note[0].elapsed.has_value());

  const auto again = f.run();
  EXPECT_TRUE(again.succeeded);
  EXPECT_EQ(again.skipped_count, 231u);
  EXPECT_EQ(again.synced_count, 0u);
  EXPECT_EQ(f.library->fetch_total(), 231u);
}

TEST(AlphaSync, AlphasOnWindowBoundsAreKept) {
  SyncFixture f;
  // Every candidate counts as a full window, so each window is 3 days long.
  f.library->script_counts(
      [](const fakes::FakeBrainAlphaLibrary::ListCall& call) -> std::optional<std::int64_t> {
        // 8000 settles a candidate at its first 3 days; other calls keep their true count.
        if (call.order == "dateCreated" && call.after) return 8000;
        return std::nullopt;
      });
  const std::int64_t d = 86400;
  f.library->add("start", created_text(0, 480));
  // Days 3 and 6 after the oldest alpha are where one window ends and the next starts, so alphas
  // on or just before them could be missed or taken twice.
  f.library->add("on-bound-1", created_text(3 * d, -300));
  f.library->add("on-bound-1b", created_text(3 * d, 0));
  f.library->add("before-bound-2", created_text(6 * d - 1, 330));
  f.library->add("on-bound-2", created_text(6 * d));
  f.library->add("last", created_text(7 * d + 5));
  const auto status = f.run();
  EXPECT_TRUE(status.succeeded) << status.last_error.value_or("");
  EXPECT_EQ(f.stored(), 6);
  for (const auto& [id, n] : f.library->fetches()) EXPECT_EQ(n, 1) << id;
  // Windows are read from one second before their start.
  bool read_from_before_bound = false;
  for (const auto& call : f.library->list_calls()) {
    // The second window starts at 2025-01-04T00:00:00, three days after the oldest alpha; one
    // second earlier is the bound expected here.
    if (call.limit == 100 && call.after == "2025-01-03T23:59:59+00:00") {
      read_from_before_bound = true;
    }
  }
  EXPECT_TRUE(read_from_before_bound);
}

TEST(AlphaSync, ListingsPastTheOffsetCapNarrowTheirBound) {
  struct Case {
    const char* what;
    AlphaSyncRequest request;
  };
  const Case cases[] = {{"newest first", bounded()}, {"window, oldest first", {}}};
  for (const auto& c : cases) {
    SyncFixture f;
    f.library->set_offset_cap(300);
    auto context = f.context();
    context.listing.offset_cap = 300;
    // Four alphas per second let a narrowed bound fall among alphas of the same second, so some
    // can be listed twice; the fetch counts show they are taken once.
    add_alphas(f, 1025, 0, 4);
    const auto status = f.run(c.request, context);
    EXPECT_TRUE(status.succeeded) << c.what << ": " << status.last_error.value_or("");
    EXPECT_EQ(f.stored(), 1025) << c.what;
    for (const auto& [id, n] : f.library->fetches()) EXPECT_EQ(n, 1) << c.what << " " << id;
    EXPECT_LE(f.largest_page_end(), 300u) << c.what;
    std::set<std::string> moved;
    for (const auto& call : f.library->list_calls()) {
      if (call.limit != 100) continue;
      // Newest first moves the upper bound, oldest first the lower. With at most 300 alphas read
      // per bound, three bounds reach 900 of the 1025, so at least four are needed.
      moved.insert(c.request.date_created_lte ? call.before.value_or("") : call.after.value_or(""));
    }
    EXPECT_GE(moved.size(), 4u) << c.what << ": the moving bound was narrowed";
    EXPECT_EQ(status.total_count, 1025u) << c.what;
  }
}

TEST(AlphaSync, ABoundThatCannotMoveCountsOneFailure) {
  SyncFixture f;
  f.library->set_offset_cap(300);
  auto context = f.context();
  context.listing.offset_cap = 300;
  add_alphas(f, 450, 100, 1000);  // all in one second
  // 450 alphas share one second, so after the first 300 the bound would be the same again. The run
  // reports that once and keeps the 300 it has stored.
  const auto status = f.run(bounded(), context);
  EXPECT_FALSE(status.succeeded);
  EXPECT_EQ(status.failed_count, 1u);
  EXPECT_EQ(f.stored(), 300);
  ASSERT_TRUE(status.last_error);
  EXPECT_NE(status.last_error->find("平台分页上限"), std::string::npos) << *status.last_error;
  EXPECT_TRUE(f.notifications->sync_completed().empty());
}

TEST(AlphaSync, SkippedListPageIsAFailure) {
  SyncFixture f;
  add_alphas(f, 250);
  // The page at offset 100 fails with 429 until it is given up; the pages at 0 and 200 still give
  // 100 + 50 = 150. A lost page adds 1 to the failures, not 100.
  f.library->fail_list(100, 429, 3);
  const auto status = f.run(bounded());
  EXPECT_FALSE(status.succeeded);
  EXPECT_EQ(status.failed_count, 1u);
  EXPECT_EQ(status.synced_count, 150u);
  EXPECT_EQ(status.phase, "线上 Alpha 同步结束，但存在失败记录");
  EXPECT_EQ(status.last_error,
            "拉取线上 Alpha 列表失败：Brain 接口触发限流（HTTP 429），工具稍后会自动重试其他分页"
            "；响应摘要：{\"detail\":\"Scripted failure.\"}");
  EXPECT_TRUE(f.notifications->sync_completed().empty());
  EXPECT_EQ(f.events.names().back(), "alphas:changed");
}

TEST(AlphaSync, FailedFirstPageEndsTheRun) {
  SyncFixture f;
  add_alphas(f, 20);
  // Without the first page the run stops, whereas a later lost page is passed over.
  f.library->fail_list(0, 500, 3);
  const auto status = f.run(bounded());
  EXPECT_FALSE(status.succeeded);
  EXPECT_EQ(status.failed_count, 1u);
  EXPECT_EQ(f.stored(), 0);
  EXPECT_EQ(status.phase, "线上 Alpha 同步结束，但存在失败记录");
  ASSERT_TRUE(status.last_error);
  EXPECT_TRUE(
      status.last_error->starts_with("拉取线上 Alpha 列表失败：Brain 服务器暂时异常（HTTP 500）"));
}

TEST(AlphaSync, FailedFetchesAreCountedAndTheirErrorKept) {
  SyncFixture f;
  add_alphas(f, 100);
  // Fetched from the highest number down, A00003 fails last, and its error is the one kept. The
  // other 97 alphas of the page are stored.
  for (const char* id : {"A00003", "A00050", "A00097"}) f.library->fail_alpha(id, 500, 1);
  const auto status = f.run(bounded());
  EXPECT_EQ(f.stored(), 97);
  EXPECT_EQ(status.synced_count, 97u);
  EXPECT_EQ(status.failed_count, 3u);
  EXPECT_FALSE(status.succeeded);
  ASSERT_TRUE(status.last_error);
  EXPECT_EQ(*status.last_error, "GET /alphas/A00003 returned error status");  // newest first
}

TEST(AlphaSync, AFailedBatchRollsBackThatPageOnly) {
  SyncFixture f;
  add_alphas(f, 250);
  {
    auto db = f.db();
    // Newest first: page 2 holds A00149 down to A00050; its 57th insert is A00093.
    testing::exec(db,
                  "CREATE TRIGGER abort_one BEFORE INSERT ON alphas WHEN NEW.alpha_id = 'A00093' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  const auto status = f.run(bounded());
  // Pages 1 and 3 give 100 + 50. The 56 inserts that preceded the refused one are undone with it,
  // and the whole page counts as 100 failures.
  EXPECT_EQ(f.stored(), 150);
  EXPECT_EQ(status.synced_count, 150u);
  EXPECT_EQ(status.failed_count, 100u);
  EXPECT_EQ(status.last_error, "refused");
  auto db = f.db();
  EXPECT_EQ(testing::query_int(db,
                               "SELECT COUNT(*) FROM alphas WHERE alpha_id BETWEEN "
                               "'A00050' AND 'A00149'"),
            0);
}

TEST(AlphaSync, OnlyAlphasWithCoreMetricsAreSkipped) {
  SyncFixture f;
  add_alphas(f, 3);
  {
    auto db = f.db();
    // A00000 is complete and skipped; A00001 lacks long_count, so it is fetched again, along with
    // A00002, which has no row: 2 synced.
    testing::exec(db,
                  "INSERT INTO alphas (alpha_id, expression, expression_hash, sharpe, long_count, "
                  "short_count, last_synced_at) VALUES ('A00000', 'x', 'h', 1.0, 3, 4, 't'), "
                  "('A00001', 'x', 'h', 1.0, NULL, 4, 't')");
  }
  const auto status = f.run(bounded());
  EXPECT_TRUE(status.succeeded);
  EXPECT_EQ(status.skipped_count, 1u);
  EXPECT_EQ(status.synced_count, 2u);
  EXPECT_EQ(f.library->fetches().count("A00000"), 0u);
  EXPECT_EQ(f.library->fetches().at("A00001"), 1);
}

TEST(AlphaSync, AProbeWithoutReadableCreationTimeEndsTheRun) {
  SyncFixture f;
  add_alphas(f, 3);
  // Answers the first probe with a date that cannot be parsed; no windows can be computed without
  // it, and the error must name the alpha.
  f.brain.script("GET", "/users/self/alphas",
                 fakes::FakeAnswer::json(R"({"count":3,"next":null,"previous":null,"results":)"
                                         R"([{"id":"A00000","dateCreated":"yesterday",)"
                                         R"("settings":{},"tags":[],"classifications":[]}]})"));
  const auto status = f.run();
  EXPECT_FALSE(status.succeeded);
  ASSERT_TRUE(status.last_error);
  EXPECT_NE(status.last_error->find("A00000"), std::string::npos);
  EXPECT_EQ(f.stored(), 0);
}

TEST(AlphaSync, ASwitchedWorkspaceEndsTheRunAndIsNeverWritten) {
  SyncFixture f;
  add_alphas(f, 150);
  testing::TempDir other;
  const auto other_paths = testing::workspace_paths(other.path(), "UB99999");
  const storage::ActiveWorkspace other_workspace = *must(other_paths.active_workspace->get());
  f.library->on_fetch([&](const std::string& id) {
    // Newest first, A00120 is the 30th fetch of the first page, so the switch happens before
    // anything has been committed.
    if (id == "A00120") {
      auto slot = must(f.paths.active_workspace->lock());
      slot.replace(other_workspace);
    }
  });
  const auto status = f.run(bounded());
  EXPECT_FALSE(status.succeeded);
  EXPECT_EQ(status.last_error, "当前 Brain 工作区和登录账号不一致，请重新验证 Brain 账号");
  auto other_db = must(storage::open_workspace_database(other_paths));
  EXPECT_EQ(testing::query_int(other_db, "SELECT COUNT(*) FROM alphas"), 0);
  // Opened by file name, since f.db() would now follow the active workspace to the other user's
  // database.
  auto own = must(storage::open_encrypted_database(
      testing::kTestDbKey, f.dir.path() / storage::workspace_file_name(testing::kSyncUserId)));
  EXPECT_EQ(testing::query_int(own, "SELECT COUNT(*) FROM alphas"), 0);
}

TEST(AlphaSync, AStopRequestEndsWithinTheDeadlineKeepingWholePages) {
  SyncFixture f;
  add_alphas(f, 400);
  auto context = f.context();
  // The pause keeps the third page busy: its last 70 fetches take about 140 ms or more, which
  // leaves time for the stop to arrive in the middle of it.
  context.pacing.detail_pause = 2ms;
  common::TaskRuntime runtime;
  std::atomic<int> fetched{0};
  std::promise<void> mid_page;
  f.library->on_fetch([&](const std::string&) {
    // Compared with ==, because a promise may be fulfilled only once.
    if (++fetched == 230) mid_page.set_value();
  });
  const AlphaSyncRequest request = bounded();
  ASSERT_TRUE(begin_alpha_sync(*f.status, f.events, request, common::system_clock()));
  ASSERT_TRUE(runtime.spawn("alpha sync", [context, request](std::stop_token stop) mutable {
    // The runtime's stop token has to be in the context before the run, or shutdown could not
    // reach the sync.
    context.stop = stop;
    run_alpha_sync(context, request);
  }));
  mid_page.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime.shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  const auto status = f.status->snapshot();
  EXPECT_FALSE(status.is_running);
  EXPECT_FALSE(status.succeeded);
  EXPECT_EQ(status.last_error, kAlphaSyncStoppedText);
  EXPECT_EQ(f.stored(), 200);  // two whole pages, nothing of the third
  auto db = f.db();
  EXPECT_EQ(testing::column_texts(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

  f.library->on_fetch({});
  const auto rerun = f.run(request);
  EXPECT_TRUE(rerun.succeeded);
  EXPECT_EQ(f.stored(), 400);
  EXPECT_EQ(rerun.skipped_count, 200u);
}

}  // namespace
}  // namespace signalyard::app_service::alphas
