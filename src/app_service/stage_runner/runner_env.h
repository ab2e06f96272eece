// What a run loop needs beside its run: the timing of its waits, the clock and sleeper those
// waits use (replaceable, so that tests run the 30-, 300- and 1800-second rules in
// milliseconds), where its events and notifications go, and the simulation quota snapshot.
//
//   RunnerServices services{.events = &app, .notifications = sink, .rate_limit = holder};
//   services.timing.poll_interval = std::chrono::milliseconds(5);   // tests only
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/event_sink.h"
#include "common/time.h"
#include "notifications/notification_sink.h"
#include "wqb/client/simulation_rate_limit.h"

namespace signalyard::app_service::stage_runner {

using std::chrono::milliseconds;

struct TEST_RunStartSteps;  // run_start.h

// Every pause, bound and backoff of the stage runner.
struct RunnerTiming {
  milliseconds pass_pause{1'000};           // between two passes of a run loop
  milliseconds poll_interval{5'000};        // between two polls of one simulation
  milliseconds wait_text_interval{30'000};  // least gap between two repeated waiting texts
  milliseconds stall_after{300'000};        // unchanged progress this long is a stall
  milliseconds alpha_bound{600'000};        // a finished simulation without a stored alpha
  milliseconds quota_default_wait{5'000};
  milliseconds quota_max_wait{1'800'000};
  milliseconds outage_first_wait{5'000};  // platform unreachable: doubles per failure
  milliseconds outage_max_wait{120'000};
  milliseconds outage_retry_after_max{1'800'000};
  int outage_limit = 10;     // consecutive unreachable answers that end a run
  int task_error_limit = 3;  // task errors of one expression that make it invalid
  milliseconds alpha_fetch_pause{5'000};
  int alpha_fetch_attempts = 12;
  milliseconds alpha_patch_pause{2'000};
  int alpha_patch_attempts = 3;
  // Time-out of one BRAIN request of a run; none keeps the client's own.
  std::optional<milliseconds> request_timeout;
  // How long a restart waits for the old loop of the run to end.
  milliseconds restart_wait{10'000};
};

// Waits on a stop token. The real one sleeps; a test one moves a fake clock.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // True when the full time passed, false when stop was requested.
  virtual bool sleep_for(std::stop_token stop, milliseconds duration) const = 0;
};

// common::sleep_for.
const Sleeper& real_sleeper();

// The last simulation quota the platform reported, behind its own lock.
class SimulationRateLimitHolder {
 public:
  wqb::client::SimulationRateLimitState get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // apply_simulation_rate_limit under the lock; the copy after the change, or none when
  // nothing changed.
  std::optional<wqb::client::SimulationRateLimitState> apply(
      std::optional<std::int32_t> limit, std::optional<std::int32_t> remaining,
      std::optional<std::int32_t> reset_seconds, std::string now);

 private:
  mutable std::mutex mutex_;
  wqb::client::SimulationRateLimitState state_;
};

// Settings a program (or a test host) chooses once for all of its runs.
struct RunnerSettings {
  RunnerTiming timing;
  const common::Clock* clock = &common::system_clock();  // outlives every loop
  std::shared_ptr<const Sleeper> sleeper;                // null: real_sleeper()
  // Test seam (run_start.h); product code leaves it null.
  std::shared_ptr<const TEST_RunStartSteps> TEST_start_steps;
};

// What one loop uses besides its run. REQUIRES: `events` outlives the loop (the registry's
// shutdown joins every loop before the program tears the shell down).
struct RunnerServices {
  common::EventSink* events = nullptr;
  std::shared_ptr<notifications::NotificationSink> notifications;  // null: none sent
  std::shared_ptr<SimulationRateLimitHolder> rate_limit;           // null: not recorded
  RunnerSettings settings;

  const Sleeper& sleeper() const { return settings.sleeper ? *settings.sleeper : real_sleeper(); }
  const common::Clock& clock() const { return *settings.clock; }
  const RunnerTiming& timing() const { return settings.timing; }
};

// Updates the quota snapshot from one answer's headers and sends
// "simulation-rate-limit-updated" with it; all three absent changes and sends nothing.
void record_simulation_rate_limit(const RunnerServices& services, std::optional<std::int32_t> limit,
                                  std::optional<std::int32_t> remaining,
                                  std::optional<std::int32_t> reset_seconds);

}  // namespace signalyard::app_service::stage_runner
