// A signed-in user with a workspace, the fake platform's alpha library and virtual time, for
// the qualified-alpha check's tests: local alphas (targets and submitted peers), cached PnL
// series built to give chosen correlations, and the check's contexts.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_service/check/pnl_cache.h"
#include "app_service/check/qualified_check_context.h"
#include "app_service/sync/alpha_sync_fixture.h"
#include "app_service/tasks/workspace_pin.h"
#include "storage/database.h"
#include "support/brain_session.h"
#include "support/check_series.h"
#include "support/database.h"

namespace signalyard::testing {

// One local alpha row; absent fields are NULL.
struct LocalAlpha {
  std::string id;
  // No region and an empty region are different rows: nullopt is stored as NULL, "" as empty text.
  // The target tests rely on this, because only NULL makes the check ask the platform for the
  // region.
  std::optional<std::string> region = "USA";
  std::optional<std::string> date_submitted;  // set: a submitted peer
  std::optional<std::string> status;
  std::optional<double> is_sharpe = 1.5;
  std::optional<std::string> name;
  std::string date_created = "2026-01-01T00:00:00Z";
};

// A target: qualified and not submitted.
inline LocalAlpha target_alpha(const std::string& id, std::optional<std::string> region = "USA") {
  LocalAlpha a;
  a.id = id;
  a.region = std::move(region);
  return a;
}

// A submitted, active alpha of `region`, submitted at `submitted`.
inline LocalAlpha peer_alpha(const std::string& id, std::optional<std::string> region,
                             const std::string& submitted, std::optional<double> sharpe = 1.5) {
  LocalAlpha a;
  a.id = id;
  a.region = std::move(region);
  a.date_submitted = submitted;
  a.status = "ACTIVE";
  a.is_sharpe = sharpe;
  // Derived from the id, so a test can tell whose name reached the result: "P-095" gives
  // "name-P-095".
  a.name = "name-" + id;
  return a;
}

// Day values with the given correlation to a common base series. Tests give a target 1.0, which
// makes its correlation with a peer built at 0.3 come out as 0.3.
inline std::vector<app_service::alphas::PnlSeriesRow> series_rows(double correlation,
                                                                  int days = 8) {
  std::vector<app_service::alphas::PnlSeriesRow> rows;
  for (auto& [date, value] : correlated_days(correlation, days)) rows.push_back({date, value});
  return rows;
}

// Builds the check's contexts on top of the sync fixture. The contexts and sleepers it hands out
// point back into it, so it must outlive them; its mutex also keeps it from being copied or moved.
struct CheckFixture {
  SyncFixture sync;
  ManualClock clock;
  // Shared with each context, so a test can take snapshots of the progress the check reports.
  std::shared_ptr<app_service::alphas::QualifiedAlphaCheckStatusHolder> status =
      std::make_shared<app_service::alphas::QualifiedAlphaCheckStatusHolder>();
  mutable std::mutex sleeps_mutex;
  std::vector<std::chrono::milliseconds> sleeps;

  // Virtual time: a pause moves the clock and returns at once (false once stopped).
  wqb::client::Sleeper sleeper() {
    // The stop is looked at first, so a pause asked for after a stop is neither recorded in
    // `sleeps` nor moves the clock.
    return [this](std::stop_token stop, std::chrono::milliseconds d) {
      if (stop.stop_requested()) return false;
      {
        std::lock_guard lock(sleeps_mutex);
        sleeps.push_back(d);
      }
      clock.advance(d);
      return true;
    };
  }

  const storage::StoragePaths& paths() const { return sync.paths; }

  void add(const LocalAlpha& a) {
    auto db = must(storage::open_workspace_database(sync.paths));
    // The id also fills the expression and its hash, so "T" gives `rank(T)` and `h-T`, distinct
    // for each alpha. Fitness and turnover are fixed.
    auto stmt = must(db.prepare(
        "INSERT INTO alphas (alpha_id, expression, expression_hash, region, date_submitted, "
        "status, is_sharpe, is_fitness, is_turnover, name, date_created, last_synced_at) VALUES "
        "(?1, 'rank(' || ?1 || ')', 'h-' || ?1, ?2, ?3, ?4, ?5, 1.2, 0.2, ?6, ?7, 'old')"));
    must(stmt.bind_all(a.id, a.region, a.date_submitted, a.status, a.is_sharpe, a.name,
                       a.date_created));
    must(stmt.run());
  }
  // Uses the real cache writer, after `add` has made the alpha's row. Dates are not checked on the
  // way in, which lets tests store "2024-13-01" and see the reader refuse it.
  void cache(const std::string& id, const std::vector<app_service::alphas::PnlSeriesRow>& rows) {
    must(app_service::alphas::write_cached_pnl_series(sync.paths, id, rows));
  }

  // Pins the active workspace at the time of the call, so a later change of account does not move
  // an existing context to another user.
  app_service::alphas::QualifiedCheckContext context() {
    app_service::alphas::QualifiedCheckContext c;
    c.status = status;
    c.events = &sync.events;
    c.notifications = sync.notifications;
    c.workspace = must(app_service::pin_active_workspace(sync.paths));
    c.client.config =
        wqb::session::make_brain_api_config(sync.brain.base_url(), "https://web.example.test");
    c.client.session_manager = sync.sessions;
    c.clock = &clock;
    c.sleep = sleeper();
    return c;
  }

  // Takes the pin, client, stop token and timings from `c`, so the PnL fetch and the check act on
  // the same user and stop together.
  app_service::alphas::PnlFetchContext pnl(const app_service::alphas::QualifiedCheckContext& c) {
    return app_service::alphas::make_pnl_fetch_context(c.workspace, c.client, c.stop, clock,
                                                       sleeper(), c.pnl_timing);
  }

  // Reads the result as text, which is why callers append `|| ''` to a `COUNT(*)`.
  std::vector<std::string> column(const std::string& sql) {
    auto db = must(storage::open_workspace_database(sync.paths));
    return column_texts(db, sql);
  }
};

}  // namespace signalyard::testing
