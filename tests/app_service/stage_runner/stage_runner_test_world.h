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
#include "common/task_runtime.h"
#include "fakes/fake_brain_server.h"
#include "fakes/fake_brain_simulations.h"
#include "notifications/notification_sink.h"
#include "support/database.h"
#include "support/recording_event_sink.h"
#include "support/recording_notifications.h"
#include "support/step_run_fixture.h"
#include "support/temp_dir.h"
#include "wqb/session/config.h"

namespace signalyard::testing {

// A monotonic clock that moves only through the sleeper below; wall time is real.
class SkippingClock final : public common::Clock {
 public:
  std::chrono::system_clock::time_point now_utc() const override {
    return std::chrono::system_clock::now();
  }
  // The reading starts at 1000 hours, not at zero, so taking a long interval away from it still
  // gives a time after the clock's epoch.
  std::chrono::steady_clock::time_point now_monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) +
           std::chrono::milliseconds(offset_ms_.load());
  }
  // The addition is atomic, so several run loops may sleep at once. Their waits then add up
  // instead of overlapping: two threads that each sleep 500 ms move the clock by 1000 ms.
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
  // Asked for 30 s with `real_` at 1 ms, this records 30000 ms, moves the clock by 30000 ms and
  // blocks for about 1 ms. The stop token reaches only the short real wait, so a stopped sleep is
  // still recorded and added to the clock in full.
  bool sleep_for(std::stop_token stop, std::chrono::milliseconds d) const override {
    {
      // The lock ends before the real wait, so a test can call waits() while a loop is sleeping.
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
    // Searches a copy, so the lock is held only while copying. The match is exact: a recorded 1001
    // ms does not answer for 1000 ms.
    auto w = waits();
    return std::find(w.begin(), w.end(), d) != w.end();
  }

 private:
  // Held by reference, so the clock must outlive the sleeper and whoever still shares it.
  SkippingClock& clock_;
  std::chrono::milliseconds real_;
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::milliseconds> waits_;
};

inline constexpr const char* kRunnerUser = "runner@example.com";
inline constexpr const char* kRunnerPassword = "pw-runner";
inline constexpr const char* kRunnerUserId = "UA00001";

// The order of the members matters: `paths` needs `dir`, `sims` and `context` need `brain`, and
// `sleeper` refers to `clock`. Members are destroyed in reverse order, so a new one belongs after
// whatever it uses.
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

  // The same name and password go to the fake platform and into the session manager, so a login
  // with the saved credentials finds a matching account. No login happens here.
  RunnerWorld() {
    brain.add_account({.username = kRunnerUser,
                       .password = kRunnerPassword,
                       .user_id = kRunnerUserId,
                       .permissions = {"BRAIN_LABS"}});
    context.session_manager->state.credentials =
        wqb::session::BrainCredentials{kRunnerUser, kRunnerPassword};
  }
  // The destructor body runs before any member is destroyed. Ending the loops here matters because
  // they were given raw pointers to `events` and `clock` and share the workspace files in `dir`.
  ~RunnerWorld() { registry.shutdown(std::chrono::seconds(10)); }

  // Builds a new bundle on each call, but its pointers lead back into this world, so it must not
  // outlive it. The const_cast is needed because the method is const while the sink is taken as
  // non-const; writing through it requires that the world itself is not a const object.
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
  // The query becomes a scalar subquery, so it must select a single column. SQLite takes its first
  // row and gives NULL when there is none. The cast lets a test compare counts as text, such as
  // "3".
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
    must(insert_pool_expressions(conn, scope, expressions, decay));
  }

  app_service::stage_runner::NewStepRun new_run(const std::string& scope, std::int64_t max_run,
                                                const std::string& step = "step1") const {
    return standard_step_run(scope, max_run, step);
  }

  // Pool, run and loop; the run id.
  std::string start(const std::vector<std::string>& expressions, const std::string& scope = "p1",
                    const std::string& step = "step1") {
    add_pool(scope, expressions);
    // The pool is filled before the run is created, and max_run equals the number of expressions,
    // so three expressions give a run with a limit of three.
    auto created = must(app_service::stage_runner::create_step_run(
        paths, new_run(scope, static_cast<std::int64_t>(expressions.size()), step), 8));
    start_loop(created.task.id, step);
    return created.task.id;
  }

  // Apart from start(), this takes a run that is already stored, so a test can prepare its rows
  // first. The step serves only to build the last argument, for example "step1:runs-updated", and
  // should be the run's own step.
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
    // Measured on the real steady clock. The skipping clock would not do, since one skipped wait
    // can carry it past the deadline. The check after the loop gives `pred` a last chance, and its
    // only one when the timeout is zero.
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
    // The order is scheduled/running/completed/invalid/submit retry/cursor, so "3/0/2/1/0/3" means
    // three scheduled, two completed and one invalid. In SQL a single NULL column would make the
    // whole text NULL.
    return one(
        "SELECT total_scheduled || '/' || total_running || '/' || total_completed || '/' || "
        "total_invalid || '/' || total_submit_retry || '/' || cursor FROM step_runs WHERE id = '" +
        run_id + "'");
  }
  // The recount goes into the run's row, which totals() then reads. To compare the two, take
  // totals() first.
  std::string recounted(const std::string& run_id) const {
    must(app_service::stage_runner::recount_step_run_totals(paths, run_id));
    return totals(run_id);
  }

  // Copied into the bundle by services(), so a test changes it before it starts a loop.
  app_service::stage_runner::RunnerTiming timing;
  std::shared_ptr<app_service::stage_runner::SimulationRateLimitHolder> rate_limit =
      std::make_shared<app_service::stage_runner::SimulationRateLimitHolder>();
};

}  // namespace signalyard::testing
