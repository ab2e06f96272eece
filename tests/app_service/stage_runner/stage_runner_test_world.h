// A stage-runner world for tests: a workspace database in a temporary folder, the fake BRAIN
// platform with scripted simulations, a BRAIN client context with saved credentials, a clock
// and sleeper that skip the waits (recording them), and recording event and notification
// sinks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_service/stage_runner/executor.h"
#include "app_service/stage_runner/run_creator.h"
#include "app_service/stage_runner/run_registry.h"
#include "app_service/stage_runner/run_store.h"
#include "common/event_sink.h"
#include "common/expression_hash.h"
#include "common/task_runtime.h"
#include "fakes/fake_brain_server.h"
#include "fakes/fake_brain_simulations.h"
#include "notifications/notification_sink.h"
#include "support/database.h"
#include "support/recording_event_sink.h"
#include "support/recording_notifications.h"
#include "support/temp_dir.h"
#include "wqb/session/config.h"

namespace signalyard::testing {

// A monotonic clock that moves only through the sleeper below; wall time is real.
class SkippingClock final : public common::Clock {
 public:
  std::chrono::system_clock::time_point now_utc() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point now_monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) +
           std::chrono::milliseconds(offset_ms_.load());
  }
  void advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }

 private:
  std::atomic<std::int64_t> offset_ms_{0};
};

// Moves the clock by the asked time and really waits only `real` (so that other threads get
// their turn); records every wait.
class SkippingSleeper final : public app_service::stage_runner::Sleeper {
 public:
  SkippingSleeper(SkippingClock& clock, std::chrono::milliseconds real)
      : clock_(clock), real_(real) {}
  bool sleep_for(std::stop_token stop, std::chrono::milliseconds d) const override {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(d);
    }
    clock_.advance(d);
    return common::sleep_for(stop, std::min(d, real_));
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  bool waited(std::chrono::milliseconds d) const {
    auto w = waits();
    return std::find(w.begin(), w.end(), d) != w.end();
  }

 private:
  SkippingClock& clock_;
  std::chrono::milliseconds real_;
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::milliseconds> waits_;
};

inline constexpr const char* kRunnerUser = "runner@example.com";
inline constexpr const char* kRunnerPassword = "pw-runner";
inline constexpr const char* kRunnerUserId = "UA00001";

struct RunnerWorld {
  TempDir dir;
  storage::StoragePaths paths = workspace_paths(dir.path(), kRunnerUserId);
  fakes::FakeBrainServer brain;
  std::shared_ptr<fakes::FakeBrainSimulations> sims = fakes::install_fake_brain_simulations(brain);
  wqb::session::BrainClientContext context{
      wqb::session::make_brain_api_config(brain.base_url(), "https://web.example.test"),
      std::make_shared<wqb::session::BrainSessionManager>()};
  SkippingClock clock;
  std::shared_ptr<SkippingSleeper> sleeper =
      std::make_shared<SkippingSleeper>(clock, std::chrono::milliseconds(1));
  testing::RecordingEventSink events;
  std::shared_ptr<RecordingNotifications> notes = std::make_shared<RecordingNotifications>();
  app_service::stage_runner::RunRegistry registry;

  RunnerWorld() {
    brain.add_account({.username = kRunnerUser,
                       .password = kRunnerPassword,
                       .user_id = kRunnerUserId,
                       .permissions = {"BRAIN_LABS"}});
    context.session_manager->state.credentials =
        wqb::session::BrainCredentials{kRunnerUser, kRunnerPassword};
  }
  ~RunnerWorld() { registry.shutdown(std::chrono::seconds(10)); }

  app_service::stage_runner::RunnerServices services() const {
    app_service::stage_runner::RunnerServices s;
    s.events = const_cast<testing::RecordingEventSink*>(&events);
    s.notifications = notes;
    s.rate_limit = rate_limit;
    s.settings.clock = &clock;
    s.settings.sleeper = sleeper;
    s.settings.timing = timing;
    return s;
  }

  storage::Connection db() const { return must(storage::open_workspace_database(paths)); }
  std::string one(const std::string& sql) const {
    auto conn = db();
    auto rows = column_texts(conn, "SELECT CAST((" + sql + ") AS TEXT)");
    return rows.empty() ? "<none>" : rows.front();
  }
  void exec_sql(const std::string& sql) const {
    auto conn = db();
    exec(conn, sql);
  }

  // A pool of `expressions` under `scope` (sequence numbers from 1).
  void add_pool(const std::string& scope, const std::vector<std::string>& expressions,
                int decay = 5) const {
    auto conn = db();
    auto stmt = must(conn.prepare(
        "INSERT INTO expressions (expression_id, scope_hash, strategy_id, dataset_id, "
        "sequence_no, expression, expression_hash, decay, created_at) VALUES (?1 || ':' || ?2, "
        "?1, 'step1_default', 'analyst4', ?2, ?3, ?4, ?5, '2026-01-01T00:00:00Z')"));
    int seq = 1;
    for (const auto& e : expressions) {
      must(stmt.reset());
      must(stmt.bind_all(scope, seq++, e, common::compute_expression_hash(e), decay));
      must(stmt.run());
    }
  }

  app_service::stage_runner::NewStepRun new_run(const std::string& scope, std::int64_t max_run,
                                                const std::string& step = "step1") const {
    app_service::stage_runner::NewStepRun run;
    run.id_prefix = step + "-run";
    run.step_name = step;
    run.strategy_id = step + "_default";
    run.dataset_id = "analyst4";
    run.region = "USA";
    run.universe = "TOP3000";
    run.instrument_type = "EQUITY";
    run.neutralization = "SUBINDUSTRY";
    run.scope_hash = scope;
    run.consumption_scope_hash = "c-" + scope;
    run.max_run = max_run;
    run.total_generated = max_run;
    run.delay = 1;
    return run;
  }

  // Pool, run and loop; the run id.
  std::string start(const std::vector<std::string>& expressions, const std::string& scope = "p1",
                    const std::string& step = "step1") {
    add_pool(scope, expressions);
    auto created = must(app_service::stage_runner::create_step_run(
        paths, new_run(scope, static_cast<std::int64_t>(expressions.size()), step), 8));
    start_loop(created.task.id, step);
    return created.task.id;
  }

  void start_loop(const std::string& run_id, const std::string& step = "step1") {
    must(app_service::stage_runner::start_run_loop(registry, services(), run_id, paths, context,
                                                   step + ":runs-updated"));
  }

  // Waits until the run's loop has ended; false after `timeout`.
  bool wait_end(const std::string& run_id,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return registry.wait_until_ended(run_id, timeout);
  }

  // Waits until `pred` holds (checked every few milliseconds); false after `timeout`.
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  std::string status(const std::string& run_id) const {
    return one("SELECT status FROM step_runs WHERE id = '" + run_id + "'");
  }

  // The run's totals as stored, and as a recount gives them.
  std::string totals(const std::string& run_id) const {
    return one(
        "SELECT total_scheduled || '/' || total_running || '/' || total_completed || '/' || "
        "total_invalid || '/' || total_submit_retry || '/' || cursor FROM step_runs WHERE id = '" +
        run_id + "'");
  }
  std::string recounted(const std::string& run_id) const {
    must(app_service::stage_runner::recount_step_run_totals(paths, run_id));
    return totals(run_id);
  }

  app_service::stage_runner::RunnerTiming timing;
  std::shared_ptr<app_service::stage_runner::SimulationRateLimitHolder> rate_limit =
      std::make_shared<app_service::stage_runner::SimulationRateLimitHolder>();
};

}  // namespace signalyard::testing
