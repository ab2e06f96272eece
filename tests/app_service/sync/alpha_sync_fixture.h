// A signed-in user with a workspace and an alpha library on the fake platform, for sync tests.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_service/sync/alpha_sync.h"
#include "common/event_sink.h"
#include "fakes/fake_brain_alpha_library.h"
#include "fakes/fake_brain_server.h"
#include "notifications/notification_sink.h"
#include "support/database.h"
#include "support/recording_event_sink.h"
#include "support/recording_notifications.h"
#include "wqb/session/config.h"

namespace signalyard::testing {

// The fake account and the session manager both use these, and the workspace is opened for the
// same user id: a sync ends with an error when account and workspace differ.
inline constexpr const char* kSyncUsername = "ana@example.com";
inline constexpr const char* kSyncPassword = "s3cret-pw";
inline constexpr const char* kSyncUserId = "UA00001";

// "2025-01-01T00:00:00Z" plus `seconds`, written with the given UTC offset in minutes
// ("+08:00", "-05:00" or "Z" for 0).
inline std::string created_text(std::int64_t seconds, int offset_minutes = 0) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2025} / 1 / 1};
  // Shifts the clock reading, not the instant: created_text(0, 480) is "2025-01-01T08:00:00+08:00"
  // and created_text(0, -300) is "2024-12-31T19:00:00-05:00", both the same moment.
  const sys_seconds local = base + std::chrono::seconds(seconds) + minutes(offset_minutes);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  std::string zone = "Z";
  if (offset_minutes != 0) {
    // The sign is written separately, since / and % on a negative value would give negative parts;
    // 330 becomes "+05:30".
    const int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    zone = fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), zone);
}

// Status, sessions, the library and the database persist between runs, so a second run() meets
// what the first one stored. Declaration order matters: library is installed on brain, and paths
// is built from dir.
struct SyncFixture {
  fakes::FakeBrainServer brain;
  std::shared_ptr<fakes::FakeBrainAlphaLibrary> library =
      fakes::install_fake_brain_alpha_library(brain);
  TempDir dir;
  storage::StoragePaths paths = workspace_paths(dir.path(), kSyncUserId);
  testing::RecordingEventSink events;
  std::shared_ptr<RecordingNotifications> notifications =
      std::make_shared<RecordingNotifications>();
  std::shared_ptr<app_service::alphas::AlphaSyncState> status =
      std::make_shared<app_service::alphas::AlphaSyncState>();
  std::shared_ptr<wqb::session::BrainSessionManager> sessions =
      std::make_shared<wqb::session::BrainSessionManager>();

  SyncFixture() {
    brain.add_account(
        {.username = kSyncUsername, .password = kSyncPassword, .user_id = kSyncUserId});
    sessions->state.credentials = wqb::session::BrainCredentials{kSyncUsername, kSyncPassword};
  }

  // A new context over the fixture's shared objects. events is passed as a raw pointer, so the
  // fixture must outlive any sync using the context. The workspace is read now, so a later switch
  // of the active workspace can be noticed against it. Zero pacing removes the pauses.
  app_service::alphas::AlphaSyncContext context() {
    app_service::alphas::AlphaSyncContext c;
    c.status = status;
    c.events = &events;
    c.notifications = notifications;
    c.paths = paths;
    c.workspace = *must(paths.active_workspace->get());
    c.client.config =
        wqb::session::make_brain_api_config(brain.base_url(), "https://web.example.test");
    c.client.session_manager = sessions;
    c.pacing = {std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                std::chrono::milliseconds(0)};
    return c;
  }

  // begin_alpha_sync must come first: it marks the status as running and refuses a second start.
  // run_alpha_sync then works on this thread, so the snapshot is the final status. Taking the
  // context as a parameter lets a test change caps or pacing first.
  app_service::alphas::AlphaSyncStatus run(const app_service::alphas::AlphaSyncRequest& request,
                                           app_service::alphas::AlphaSyncContext c) {
    EXPECT_TRUE(
        app_service::alphas::begin_alpha_sync(*status, events, request, common::system_clock()));
    app_service::alphas::run_alpha_sync(c, request);
    return status->snapshot();
  }
  app_service::alphas::AlphaSyncStatus run(
      const app_service::alphas::AlphaSyncRequest& request = {}) {
    return run(request, context());
  }

  storage::Connection db() { return must(storage::open_workspace_database(paths)); }
  std::int64_t stored() {
    auto conn = db();
    return query_int(conn, "SELECT COUNT(*) FROM alphas");
  }
  // Every list call stayed within the platform's cap.
  std::uint64_t largest_page_end() const {
    std::uint64_t largest = 0;
    for (const auto& call : library->list_calls()) {
      largest = std::max(largest, call.offset + call.limit);
    }
    return largest;
  }
};

}  // namespace signalyard::testing
