// The qualified-alpha check driven through the dispatcher as the page drives it, against the
// fake platform (submitted alphas, their records and PnL) on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_service/check/qualified_check_fixture.h"
#include "app_service/check/qualified_check_task.h"
#include "app_state/app_state.h"
#include "commands/dispatch_call.h"
#include "commands/signed_in_state.h"
#include "common/task_runtime.h"
#include "fakes/fake_brain_pnl.h"
#include "lib/dispatcher.h"
#include "support/fake_app.h"

namespace signalyard::lib {
namespace {

using namespace std::chrono_literals;
using testing::must;
using testing::peer_alpha;
using testing::series_rows;
using testing::target_alpha;
namespace alphas = app_service::alphas;

constexpr const char* kStatusEvent = "alphas:qualified-check-updated";
constexpr const char* kChangedEvent = "alphas:changed";
constexpr const char* kSubmitted = "2026-02-01T00:00:00Z";

// Members are built in the order written: the PnL fake needs the fixture's server, and the
// dispatcher takes the app, the runtime and the state, so those must stay above it.
struct CheckWorld {
  testing::CheckFixture f;
  std::shared_ptr<fakes::FakeBrainPnl> pnl = fakes::install_fake_brain_pnl(f.sync.brain);
  testing::FakeApp app;
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>();
  common::TaskRuntime runtime;
  Dispatcher dispatcher{app, runtime, state};

  CheckWorld() {
    testing::sign_in(*state, f.sync);
    // The check reads time from the fixture's clock and waits through its sleeper, which records
    // each wait in f.sleeps. Both refer to the fixture, so it has to outlive any running check.
    state->qualified_check_settings.clock = &f.clock;
    state->qualified_check_settings.sleep = f.sleeper();
    app.manage(state);
    app.manage(std::shared_ptr<notifications::NotificationSink>(f.sync.notifications));
    register_commands(dispatcher);
  }
  // The runtime is stopped in the destructor body, before any member is destroyed, because a check
  // still running would use the fixture, the app and the state.
  ~CheckWorld() { runtime.shutdown(30s); }

  nlohmann::ordered_json invoke(const std::string& name, const std::string& args) {
    return testing::invoke_ok(dispatcher, name, args);
  }

  // The query is pasted in as raw JSON text, so it must be a valid JSON value and not a quoted
  // string.
  void start(const std::string& mode, const std::string& query = "{}") {
    const auto started = invoke("brain_start_qualified_alpha_check",
                                R"({"request":{"query":)" + query + R"(,"mode":")" + mode + "\"}}");
    EXPECT_EQ(started["isRunning"], true);
  }
  // Polls the status command in real time, at most 6000 times 20 ms or about two minutes, then
  // records a failure and returns a null value.
  nlohmann::ordered_json wait_until_done() {
    for (int i = 0; i < 6000; ++i) {
      const auto status = invoke("brain_get_qualified_alpha_check_status", "{}");
      if (!status["isRunning"].get<bool>()) return status;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the check did not end";
    return {};
  }
  nlohmann::ordered_json check(const std::string& mode = "full", const std::string& query = "{}") {
    start(mode, query);
    return wait_until_done();
  }

  // A submitted alpha on the platform, already known locally with its series cached.
  void known_peer(const testing::LocalAlpha& a, double correlation) {
    f.sync.library->add(
        a.id, "2025-06-01T00:00:00Z",
        testing::platform_body(a.id, a.region, a.date_submitted, a.is_sharpe.value_or(0)));
    f.add(a);
    f.cache(a.id, series_rows(correlation));
  }
  // A submitted alpha on the platform only, with its PnL recordset.
  void new_peer(const std::string& id, double correlation) {
    f.sync.library->add(id, "2025-06-01T00:00:00Z",
                        testing::platform_body(id, std::string("USA"), kSubmitted));
    pnl->set_cumulative(id, testing::cumulative(testing::correlated_days(correlation)));
  }
  // A target whose series equals the base series (cached, or on the platform only).
  void target(testing::LocalAlpha a, bool cached = true) {
    f.add(a);
    if (cached) {
      f.cache(a.id, series_rows(1.0));
    } else {
      pnl->set_cumulative(a.id, testing::cumulative(testing::correlated_days(1.0)));
    }
  }

  std::size_t events_named(const std::string& name) const {
    const auto names = app.events.names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  // "self_correlation|override|reason" of a row, NULL as "null", the correlation to 6 places.
  std::string verdict(const std::string& id) {
    const auto rows = f.column(
        "SELECT CASE WHEN self_correlation IS NULL THEN 'null' ELSE "
        "printf('%.6f', self_correlation) END || '|' || "
        "submission_override || '|' || COALESCE(submission_override_reason, 'null') FROM alphas "
        "WHERE alpha_id = '" +
        id + "'");
    // A row that does not exist reads "missing", which keeps it apart from a row whose correlation
    // is NULL.
    return rows.empty() ? "missing" : rows.front();
  }
};

TEST(QualifiedCheckEndToEnd, PagesKnownAlphasWithoutRequestsAndWritesInBatchesOfAHundred) {
  CheckWorld w;
  for (int i = 0; i < 250; ++i) {
    w.known_peer(peer_alpha(fmt::format("P{:03}", i), "USA", kSubmitted), 0.3);
  }
  for (int i = 0; i < 250; ++i) w.target(target_alpha(fmt::format("T{:03}", i)));

  // The query carries a limit of 20 and an offset of 40, yet all 250 targets are expected below:
  // the page window of the request does not narrow the check.
  const auto status = w.check("full", R"({"limit":20,"offset":40})");
  EXPECT_EQ(status["phase"], "达标 Alpha 可提交检查完成，结果已更新") << status.dump();
  EXPECT_EQ(status["lastError"], nullptr);
  for (const char* key : {"totalSubmittedCount", "processedSubmittedCount", "cachedSubmittedCount",
                          "totalTargetCount", "processedTargetCount", "successTargetCount",
                          "submittableTargetCount"}) {
    EXPECT_EQ(status[key], 250) << key;
  }
  EXPECT_EQ(status["blockedTargetCount"], 0);

  // Three pages, 2 s apart, and no other request to the platform.
  std::vector<std::uint64_t> offsets;
  for (const auto& call : w.f.sync.library->list_calls()) {
    offsets.push_back(call.offset);
    EXPECT_EQ(call.limit, 100u);
    EXPECT_EQ(call.order, "-dateSubmitted");
  }
  // 250 submitted alphas at 100 a page need offsets 0, 100 and 200, the last page holding 50.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 100, 200}));
  const auto first = w.f.sync.brain.requests_to("GET", "/users/self/alphas").at(0).target;
  for (const char* pair : {"stage=OS", "status=ACTIVE", "hidden=false"}) {
    EXPECT_NE(first.find(pair), std::string::npos) << first;
  }
  // Three pages have two gaps, and no wait follows the last page. The list holds every wait of the
  // run, so this also shows that cached series cost no pause.
  EXPECT_EQ(w.f.sleeps, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
  EXPECT_EQ(w.f.sync.brain.count("GET", "/alphas/{id}"), 0u);
  EXPECT_EQ(w.f.sync.brain.count("GET", fakes::kFakePnlPattern), 0u);

  // One timestamp per written batch.
  EXPECT_EQ(w.f.column("SELECT CAST(COUNT(*) AS TEXT) FROM alphas WHERE alpha_id "
                       "LIKE 'T%' GROUP BY last_synced_at ORDER BY COUNT(*) DESC"),
            (std::vector<std::string>{"100", "100", "50"}));
  EXPECT_EQ(w.verdict("T000"), "0.300000|0|null");

  // Events in change order: counters only grow, "alphas:changed" after the last target and
  // before the final status, which is the last event.
  const auto events = w.app.events.events();
  std::uint64_t submitted = 0;
  std::uint64_t processed = 0;
  std::size_t changed_at = 0;
  std::size_t last_target_at = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == kChangedEvent) changed_at = i;
    if (events[i].name != kStatusEvent) continue;
    const auto& s = events[i].payload;
    EXPECT_GE(s["processedSubmittedCount"].get<std::uint64_t>(), submitted);
    EXPECT_GE(s["processedTargetCount"].get<std::uint64_t>(), processed);
    submitted = s["processedSubmittedCount"];
    processed = s["processedTargetCount"];
    // Keeps the first event that reports 250 processed, not later ones that repeat the number; 0
    // stands for not found yet.
    if (processed == 250 && last_target_at == 0) last_target_at = i;
  }
  EXPECT_EQ(w.events_named(kChangedEvent), 1u);
  EXPECT_GT(changed_at, last_target_at);
  EXPECT_EQ(events.back().name, kStatusEvent);
  EXPECT_EQ(events.back().payload["isRunning"], false);
  EXPECT_EQ(changed_at, events.size() - 2);

  const auto cards = w.f.sync.notifications->check_completed();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].scope_label, "全部检查 · 全部数据");
  EXPECT_EQ(cards[0].checked_count, 250u);
  EXPECT_EQ(cards[0].submittable_count, 250u);
}

TEST(QualifiedCheckEndToEnd, HighCorrelationIsOverriddenOnlyByATenPercentBetterSharpe) {
  CheckWorld w;
  // This peer sets the bar: 1.25 times 1.10 is 1.375. The next one, with Sharpe 1.0, would ask for
  // only 1.1, so blocking T-1.374 shows that the best Sharpe among the highly correlated peers
  // decides.
  w.known_peer(peer_alpha("P-best", "USA", "2026-02-05T00:00:00Z", 1.25), 0.9);
  w.known_peer(peer_alpha("P-lower", "USA", "2026-02-04T00:00:00Z", 1.0), 0.8);
  // Not above the limit, and without a Sharpe: neither counts.
  w.known_peer(peer_alpha("P-weak", "USA", "2026-02-03T00:00:00Z", 9.0), 0.6);
  w.known_peer(peer_alpha("P-unknown", "USA", "2026-02-02T00:00:00Z", std::nullopt), 0.85);
  w.known_peer(peer_alpha("P-eur", "EUR", "2026-02-02T00:00:00Z"), 0.5);

  auto sharpe = [](const char* id, double s, std::optional<std::string> region = "USA") {
    auto a = target_alpha(id, std::move(region));
    a.is_sharpe = s;
    return a;
  };
  // Exactly on the bar, so this pair of targets pins down that reaching 1.375 is enough and 1.374
  // is not.
  w.target(sharpe("T-1.375", 1.375));
  w.target(sharpe("T-1.374", 1.374));
  // Its result is 0.5, from the one EUR peer, although USA peers go up to 0.9: only peers of the
  // same region are compared.
  w.target(sharpe("T-eur", 1.3, "EUR"));
  // No region anywhere (the platform has no record): the target fails and is cleared.
  w.target(sharpe("T-lost", 1.3, std::nullopt));
  {
    auto db = must(storage::open_workspace_database(w.f.paths()));
    // A value is stored beforehand so that the NULL expected later proves the failed check cleared
    // it, and did not merely leave an empty column alone.
    testing::exec(db, "UPDATE alphas SET self_correlation = 0.1 WHERE alpha_id = 'T-lost'");
  }

  const auto status = w.check();
  EXPECT_EQ(status["phase"], "达标 Alpha 可提交检查完成，结果已更新") << status.dump();
  // One failed target does not fail the run: the final error is null and the failure shows only in
  // the counters, where 4 processed are 3 successes and 1 failure, and the 3 successes are 2
  // submittable and 1 blocked.
  EXPECT_EQ(status["lastError"], nullptr);
  EXPECT_EQ(status["processedTargetCount"], 4);
  EXPECT_EQ(status["successTargetCount"], 3);
  EXPECT_EQ(status["failedTargetCount"], 1);
  EXPECT_EQ(status["submittableTargetCount"], 2);
  EXPECT_EQ(status["blockedTargetCount"], 1);

  EXPECT_EQ(w.verdict("T-1.375"), "0.900000|1|" + std::string(alphas::kSharpeOverrideReason));
  EXPECT_EQ(w.verdict("T-1.374"), "0.900000|0|null");
  EXPECT_EQ(w.verdict("T-eur"), "0.500000|0|null");
  EXPECT_EQ(w.verdict("T-lost"), "null|0|null");
  // The failed target's text stood in lastError while the run went on.
  bool seen = false;
  for (const auto& e : w.app.events.events()) {
    seen = seen || (e.name == kStatusEvent &&
                    e.payload["lastError"] == "GET /alphas/T-lost returned error status");
  }
  EXPECT_TRUE(seen);
  const auto cards = w.f.sync.notifications->check_completed();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].check_failed_count, 1u);
  EXPECT_EQ(cards[0].blocked_count, 1u);
}

TEST(QualifiedCheckEndToEnd, WithoutSubmittedAlphasEveryQualifiedAlphaMayBeSubmitted) {
  CheckWorld w;
  w.target(target_alpha("T1"));
  w.target(target_alpha("T2"));
  w.target(target_alpha("T-blocked"));
  {
    auto db = must(storage::open_workspace_database(w.f.paths()));
    // An old correlation of 0.9 must not survive: with nothing submitted to compare against, this
    // row is expected to end with NULL and the override, like the other two.
    testing::exec(db, "UPDATE alphas SET self_correlation = 0.9 WHERE alpha_id = 'T-blocked'");
  }

  const auto status = w.check("fast");
  EXPECT_EQ(status["phase"], "达标 Alpha 可提交检查完成，结果已更新") << status.dump();
  EXPECT_EQ(status["totalSubmittedCount"], 0);
  EXPECT_EQ(status["totalTargetCount"], 3);
  // Targets count as processed and successful even though no correlation was calculated for them.
  EXPECT_EQ(status["processedTargetCount"], 3);
  EXPECT_EQ(status["successTargetCount"], 3);
  EXPECT_EQ(status["submittableTargetCount"], 3);
  for (const char* id : {"T1", "T2", "T-blocked"}) {
    EXPECT_EQ(w.verdict(id), "null|1|" + std::string(alphas::kNoSubmittedOverrideReason)) << id;
  }
  bool skipped = false;
  for (const auto& e : w.app.events.events()) {
    skipped = skipped || (e.name == kStatusEvent &&
                          e.payload["phase"] == "当前账号还没有已提交 Alpha，跳过自相关计算" &&
                          e.payload["totalTargetCount"] == 3);
  }
  EXPECT_TRUE(skipped);
  EXPECT_EQ(w.events_named(kChangedEvent), 1u);
  EXPECT_EQ(w.f.sync.notifications->check_completed().size(), 1u);
}

TEST(QualifiedCheckEndToEnd, AFailingLastWriteKeepsTheEarlierBatches) {
  CheckWorld w;
  w.known_peer(peer_alpha("P", "USA", kSubmitted), 0.3);
  for (int i = 0; i < 150; ++i) w.target(target_alpha(fmt::format("T{:03}", i)));
  {
    // Targets come newest first, then by id descending: T149 ... T000; T010 is in the last 50.
    auto db = must(storage::open_workspace_database(w.f.paths()));
    // The first batch is T149 to T050 and the second T049 to T000. The trigger refuses one row of
    // the second, and T049, in the same batch, is expected to stay NULL too, so a batch is stored
    // as a whole or not at all.
    testing::exec(db,
                  "CREATE TRIGGER refuse BEFORE UPDATE ON alphas WHEN NEW.alpha_id = 'T010' "
                  "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }

  const auto status = w.check();
  EXPECT_EQ(status["phase"], "达标 Alpha 可提交检查结束，但存在失败记录");
  ASSERT_TRUE(status["lastError"].is_string()) << status.dump();
  EXPECT_NE(status["lastError"].get<std::string>().find("refused by the test"), std::string::npos);
  // Counts verdicts reached, not rows stored: all 150 targets were decided although the last 50
  // were never written.
  EXPECT_EQ(status["processedTargetCount"], 150);
  EXPECT_EQ(w.f.column("SELECT CAST(COUNT(*) AS TEXT) FROM alphas WHERE alpha_id LIKE 'T%' "
                       "AND self_correlation IS NOT NULL"),
            (std::vector<std::string>{"100"}));
  EXPECT_EQ(w.verdict("T050"), "0.300000|0|null");
  EXPECT_EQ(w.verdict("T049"), "null|0|null");
  // A failed write suppresses both the change event and the notification, even though 100 rows did
  // change.
  EXPECT_EQ(w.events_named(kChangedEvent), 0u);
  EXPECT_TRUE(w.f.sync.notifications->check_completed().empty());
}

TEST(QualifiedCheckEndToEnd, EveryPnlRequestOfARunWaitsASecondAfterThePrevious) {
  CheckWorld w;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> arrivals;
  std::map<std::string, std::vector<std::pair<std::string, double>>> records;
  for (const char* id : {"N1", "N2", "N3"}) {
    w.new_peer(id, 0.4);
    records[id] = testing::cumulative(testing::correlated_days(0.4));
  }
  for (const char* id : {"T1", "T2", "T3"}) {
    w.target(target_alpha(id), /*cached=*/false);
    records[id] = testing::cumulative(testing::correlated_days(1.0));
  }
  // Stamps each PnL request with the virtual time (the clock moves only in the check's waits).
  w.f.sync.brain.route("GET", fakes::kFakePnlPattern,
                       [&](fakes::FakeBrainServer&, const fakes::BrainCall& call) {
                         fakes::FakeAnswer answer;
                         // A call without a session is answered 401 and left out of the arrivals,
                         // so a request repeated after signing in does not add to the count of
                         // six.
                         if (!call.session) {
                           answer.status = 401;
                           return answer;
                         }
                         {
                           std::lock_guard lock(mutex);
                           arrivals.emplace_back(call.param("id"), w.f.clock.now_monotonic());
                         }
                         answer.body = fakes::fake_pnl_recordset_body(records.at(call.param("id")));
                         return answer;
                       });

  const auto status = w.check();
  EXPECT_EQ(status["lastError"], nullptr) << status.dump();
  EXPECT_EQ(status["submittableTargetCount"], 3);
  // Three peers and three targets, one request each. The loop below checks neighbours across the
  // whole list, so the one-second gap must also hold between the last peer and the first target.
  ASSERT_EQ(arrivals.size(), 6u);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i].second - arrivals[i - 1].second, 1s)
        << arrivals[i - 1].first << " then " << arrivals[i].first;
  }
  // Every series fetched was cached: a second run sends no PnL request.
  w.check();
  EXPECT_EQ(arrivals.size(), 6u);
}

TEST(QualifiedCheckEndToEnd, AStopDuringARetryAfterWaitEndsAtOnceKeepingDecidedVerdicts) {
  CheckWorld w;
  std::mutex mutex;
  std::condition_variable cv;
  bool waiting = false;
  // Short waits pass on virtual time; the long one waits for real until the stop.
  w.state->qualified_check_settings.sleep = [&](std::stop_token stop, std::chrono::milliseconds d) {
    if (d < 60s) {
      w.f.clock.advance(d);
      return !stop.stop_requested();
    }
    {
      // The flag is set under the same mutex the test waits with, so the test cannot miss it
      // between testing the flag and going to sleep.
      std::lock_guard lock(mutex);
      waiting = true;
    }
    cv.notify_all();
    return common::sleep_for(stop, d);
  };
  w.known_peer(peer_alpha("P", "USA", kSubmitted), 0.3);
  // Targets are taken newest first, so these dates put T1 and T2, whose series are cached, before
  // T3, which needs the request that is answered with 429.
  auto dated = [](const char* id, const char* created) {
    auto a = target_alpha(id);
    a.date_created = created;
    return a;
  };
  w.target(dated("T1", "2026-01-03T00:00:00Z"));
  w.target(dated("T2", "2026-01-02T00:00:00Z"));
  w.target(dated("T3", "2026-01-01T00:00:00Z"), /*cached=*/false);
  fakes::FakeAnswer limited;
  limited.status = 429;
  limited.headers = {{"Retry-After", "60"}};
  // Only one answer is scripted, so the first PnL request alone is turned away.
  w.f.sync.brain.script("GET", fakes::kFakePnlPattern, limited, 1);

  w.start("full");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return waiting; }));
  }
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.runtime.shutdown(10s));
  // The wait under way lasts at least 60 s, so ending within 2 s is possible only if the stop
  // interrupts it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);

  const auto status = w.state->qualified_alpha_check_status->snapshot();
  EXPECT_FALSE(status.is_running);
  EXPECT_EQ(status.last_error, alphas::kCheckStoppedText);
  // T1 and T2 were decided but fall far short of a batch of 100, so their stored verdicts show
  // that a stop still writes the unfinished batch.
  EXPECT_EQ(status.processed_target_count, 2u);
  EXPECT_EQ(w.verdict("T1"), "0.300000|0|null");
  EXPECT_EQ(w.verdict("T2"), "0.300000|0|null");
  EXPECT_EQ(w.verdict("T3"), "null|0|null");
  // The timestamp is still "old", so T3's row was not written at all, unlike a failed target,
  // whose values are cleared.
  EXPECT_EQ(w.f.column("SELECT last_synced_at FROM alphas WHERE alpha_id = 'T3'"),
            (std::vector<std::string>{"old"}));
  EXPECT_EQ(w.events_named(kChangedEvent), 0u);
  EXPECT_TRUE(w.f.sync.notifications->check_completed().empty());
}

TEST(QualifiedCheckSummary, TheErrorIsWrittenInDebugForm) {
  EXPECT_EQ(alphas::debug_optional_text(std::nullopt), "None");
  // A present text is wrapped in Some and quoted, and each quote or backslash inside gains a
  // backslash, while an absent one becomes the bare word None.
  EXPECT_EQ(alphas::debug_optional_text(R"(say "no" \ stop)"), R"(Some("say \"no\" \\ stop"))");
}

}  // namespace
}  // namespace signalyard::lib
