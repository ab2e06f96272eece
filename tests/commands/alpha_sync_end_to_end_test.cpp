// The online sync driven through the dispatcher as the page drives it, over libraries larger
// than the platform serves in one listing. The platform's listing sizes (offset cap 10,000,
// windows of 7,000 to 9,000) are shrunk 25 times through the application state, so a few
// hundred alphas take the same window splits and continuations as tens of thousands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_service/sync/alpha_sync_fixture.h"
#include "app_state/app_state.h"
#include "commands/dispatch_call.h"
#include "commands/signed_in_state.h"
#include "common/task_runtime.h"
#include "lib/dispatcher.h"
#include "support/fake_app.h"

namespace signalyard::lib {
namespace {

using namespace std::chrono_literals;
using testing::created_text;

// The platform's listing sizes over 25.
constexpr app_service::alphas::AlphaSyncListing kListing{400, 280, 360};

struct DispatchedApp {
  testing::SyncFixture sync;
  testing::FakeApp app;
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>();
  common::TaskRuntime runtime;
  Dispatcher dispatcher{app, runtime, state};
  std::vector<std::string> ids;  // every alpha on the platform

  DispatchedApp() {
    testing::sign_in(*state, sync);
    state->alpha_sync_listing = kListing;
    sync.library->set_offset_cap(kListing.offset_cap);
    app.manage(state);
    app.manage(std::shared_ptr<notifications::NotificationSink>(sync.notifications));
    register_commands(dispatcher);
  }
  ~DispatchedApp() { runtime.shutdown(30s); }

  void add(const std::string& id, std::int64_t second, int offset_minutes) {
    sync.library->add(id, created_text(second, offset_minutes));
    ids.push_back(id);
  }

  nlohmann::ordered_json invoke(const std::string& name, const std::string& args) {
    return testing::invoke_ok(dispatcher, name, args);
  }

  // Starts a sync and polls the status command until it has ended.
  nlohmann::ordered_json sync_all(const std::string& request) {
    const auto started = invoke("brain_sync_all_alphas", R"({"request":)" + request + "}");
    EXPECT_EQ(started["isRunning"], true);
    for (int i = 0; i < 6000; ++i) {
      const auto status = invoke("brain_get_alpha_sync_status", "{}");
      if (!status["isRunning"].get<bool>()) return status;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the sync did not end";
    return {};
  }

  std::size_t events_named(const std::string& name) const {
    const auto names = app.events.names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }

  // The library holds exactly the platform's alphas, each fetched once; nothing was asked for
  // past the platform's cap.
  void expect_exact_copy() {
    auto db = sync.db();
    auto stored = testing::column_texts(db, "SELECT alpha_id FROM alphas ORDER BY alpha_id");
    auto expected = ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored.size(), expected.size());
    EXPECT_TRUE(stored == expected);
    const auto fetches = sync.library->fetches();
    EXPECT_EQ(fetches.size(), ids.size());
    for (const auto& [id, n] : fetches) EXPECT_EQ(n, 1) << id;
    EXPECT_LE(sync.largest_page_end(), kListing.offset_cap);
  }

  // Listing requests that started again at offset 0 inside one listing (the same fixed bound).
  std::size_t narrowed_continuations(bool newest_first) const {
    std::map<std::string, int> starts;
    for (const auto& call : sync.library->list_calls()) {
      if (call.limit != 100 || call.offset != 0) continue;
      ++starts[(newest_first ? call.after : call.before).value_or("")];
    }
    std::size_t extra = 0;
    for (const auto& [bound, n] : starts) extra += static_cast<std::size_t>(n - 1);
    return extra;
  }
};

TEST(AlphaSyncEndToEnd, FullHistoryWithOneDayPastTheListingCap) {
  DispatchedApp fake;
  const std::int64_t d = 86400;
  const int offsets[] = {480, -300, 0, 330, -600};
  fake.add("oldest", 0, 480);  // alone, 10 days before the rest
  // 480 (past the cap and the largest window) in one day from a window bound on: three per
  // second.
  for (int i = 0; i < 480; ++i) {
    fake.add(fmt::format("B{:05}", i), 10 * d + i / 3, offsets[i % 5]);
  }
  // 250 over two weeks, one every 4,800 s: some on 3-day bounds of the later windows.
  for (int i = 0; i < 250; ++i) {
    fake.add(fmt::format("C{:05}", i), 20 * d + std::int64_t{i} * 4800, offsets[i % 5]);
  }
  ASSERT_EQ(fake.ids.size(), 731u);

  const auto status = fake.sync_all("{}");
  EXPECT_EQ(status["succeeded"], true) << status.dump();
  EXPECT_EQ(status["phase"], "线上 Alpha 同步完成");
  EXPECT_EQ(status["syncedCount"], 731);
  EXPECT_EQ(status["failedCount"], 0);
  fake.expect_exact_copy();
  EXPECT_GE(fake.narrowed_continuations(false), 1u);
  EXPECT_EQ(fake.sync.notifications->sync_completed().size(), 1u);
  EXPECT_EQ(fake.events_named("alphas:changed"), 1u);

  const auto again = fake.sync_all("{}");
  EXPECT_EQ(again["succeeded"], true);
  EXPECT_EQ(again["syncedCount"], 0);
  EXPECT_EQ(fake.sync.library->fetch_total(), 731u);
}

TEST(AlphaSyncEndToEnd, DirectListingPastTheListingCap) {
  DispatchedApp fake;
  const int offsets[] = {480, -300, 0, 330};
  for (int i = 0; i < 410; ++i)
    fake.add(fmt::format("D{:05}", i), 3 * 86400 + i / 4, offsets[i % 4]);
  const auto status = fake.sync_all(
      R"({"dateCreatedGte":"2024-12-31 00:00:00+08:00","dateCreatedLte":"2025-02-01"})");
  EXPECT_EQ(status["succeeded"], true) << status.dump();
  EXPECT_EQ(status["scopeLabel"], "2024-12-31 00:00:00+08:00 至 2025-02-01");
  EXPECT_EQ(status["totalCount"], 410);
  fake.expect_exact_copy();
  EXPECT_GE(fake.narrowed_continuations(true), 1u);
  for (const auto& call : fake.sync.library->list_calls()) {
    EXPECT_EQ(call.order, "-dateCreated");
    EXPECT_EQ(call.after, "2024-12-31 00:00:00+08:00");
  }
  EXPECT_EQ(fake.sync.notifications->sync_completed().size(), 1u);
  EXPECT_EQ(fake.events_named("alphas:changed"), 1u);
}

}  // namespace
}  // namespace signalyard::lib
