// A signed-in user with a pinned workspace, the fake platform's PnL endpoint and virtual time,
// for the tests of the PnL fetch, cache and series load.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app_service/check/pnl_fetch.h"
#include "app_service/tasks/workspace_pin.h"
#include "fakes/fake_brain_pnl.h"
#include "fakes/fake_brain_server.h"
#include "support/brain_session.h"
#include "support/database.h"
#include "wqb/session/client.h"

namespace signalyard::testing {

inline constexpr const char* kPnlUserId = "UA00001";

// Waits that move the manual clock at once; every asked wait is recorded. `on_wait` may stop
// the fetch (it runs before the stop token is looked at).
class VirtualSleeper {
 public:
  explicit VirtualSleeper(ManualClock& clock) : clock_(clock) {}

  wqb::client::Sleeper sleeper() {
    return [this](std::stop_token stop, std::chrono::milliseconds d) {
      std::function<void(std::chrono::milliseconds)> hook;
      {
        std::lock_guard lock(mutex_);
        waits_.push_back(d);
        hook = on_wait_;
      }
      if (hook) hook(d);
      if (stop.stop_requested()) return false;
      clock_.advance(d);
      return true;
    };
  }
  void on_wait(std::function<void(std::chrono::milliseconds)> hook) {
    std::lock_guard lock(mutex_);
    on_wait_ = std::move(hook);
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    waits_.clear();
  }

 private:
  ManualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
  std::function<void(std::chrono::milliseconds)> on_wait_;
};

// A cache row written as given, bypassing the writer's checks.
inline void store_series_json(const storage::StoragePaths& paths, const std::string& id,
                              const std::string& json) {
  auto db = must(storage::open_workspace_database(paths));
  auto stmt = must(db.prepare(
      "INSERT OR REPLACE INTO alpha_pnl_series_cache (alpha_id, series_json, processed_at) "
      "VALUES (?1, ?2, 'then')"));
  must(stmt.bind_all(id, json));
  must(stmt.run());
}

struct PnlFixture {
  fakes::FakeBrainServer brain;
  std::shared_ptr<fakes::FakeBrainPnl> pnl = fakes::install_fake_brain_pnl(brain);
  TempDir dir;
  storage::StoragePaths paths = workspace_paths(dir.path(), kPnlUserId);
  ManualClock clock;
  VirtualSleeper sleeper{clock};
  std::stop_source stop;
  wqb::session::BrainClientContext client = context_for(brain, clock);

  PnlFixture() {
    brain.add_account({.username = kUsername, .password = kPassword, .user_id = kPnlUserId});
    client.session_manager->state.credentials =
        wqb::session::BrainCredentials{kUsername, kPassword};
    // Signed in before the test begins, so that its request log shows only its own logins.
    must(wqb::session::authorized_brain_session(client));
    brain.clear_requests();
  }

  app_service::alphas::PnlFetchContext context(app_service::alphas::PnlFetchTiming timing = {}) {
    auto pinned = must(app_service::pin_active_workspace(paths));
    return app_service::alphas::make_pnl_fetch_context(pinned, client, stop.get_token(), clock,
                                                       sleeper.sleeper(), timing);
  }

  // A row in `alphas`, which a cache row needs.
  void add_alpha(const std::string& id) {
    auto db = must(storage::open_workspace_database(paths));
    auto stmt = must(db.prepare(
        "INSERT INTO alphas (alpha_id, expression, expression_hash, last_synced_at) VALUES "
        "(?1, 'e', 'h', 'old')"));
    must(stmt.bind_all(id));
    must(stmt.run());
  }
  void store_series_json(const std::string& id, const std::string& json) {
    testing::store_series_json(paths, id, json);
  }
  std::vector<std::string> cache_column(const std::string& column) {
    auto db = must(storage::open_workspace_database(paths));
    return column_texts(db, "SELECT " + column + " FROM alpha_pnl_series_cache ORDER BY alpha_id");
  }
  std::size_t pnl_gets() const { return brain.count("GET", fakes::kFakePnlPattern); }
  std::size_t logins() const { return brain.count("POST", "/authentication"); }
};

}  // namespace signalyard::testing
