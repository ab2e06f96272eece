/*
 * Supplies the real sleeper and feeds the quota headers of one platform answer into a snapshot
 * shared behind its own lock; the event goes out only when that snapshot changed.
 */
#include "app_service/stage_runner/runner_env.h"

#include <nlohmann/json.hpp>

#include "common/task_runtime.h"

namespace signalyard::app_service::stage_runner {
namespace {

class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(std::stop_token stop, milliseconds duration) const override {
    return common::sleep_for(std::move(stop), duration);
  }
};

}  // namespace

const Sleeper& real_sleeper() {
  static const RealSleeper sleeper;
  return sleeper;
}

std::optional<wqb::client::SimulationRateLimitState> SimulationRateLimitHolder::apply(
    std::optional<std::int32_t> limit, std::optional<std::int32_t> remaining,
    std::optional<std::int32_t> reset_seconds, std::string now) {
  std::lock_guard lock(mutex_);
  if (!wqb::client::apply_simulation_rate_limit(state_, limit, remaining, reset_seconds,
                                                std::move(now))) {
    return std::nullopt;
  }
  // The copy is taken under the same lock as the change, so the caller reports the state its own
  // answer produced, not one a later answer left behind.
  return state_;
}

void record_simulation_rate_limit(const RunnerServices& services, std::optional<std::int32_t> limit,
                                  std::optional<std::int32_t> remaining,
                                  std::optional<std::int32_t> reset_seconds) {
  if (!services.rate_limit) return;
  if (!limit && !remaining && !reset_seconds) return;
  auto copy = services.rate_limit->apply(limit, remaining, reset_seconds,
                                         common::now_rfc3339(services.clock()));
  // The snapshot is updated even without an event sink. The event is sent after apply() has
  // released its lock, so a listener may call get() without a deadlock.
  if (!copy || services.events == nullptr) return;
  services.events->emit(
      "simulation-rate-limit-updated",
      common::EventPayload::parse(wqb::client::write_simulation_rate_limit_json(*copy)));
}

}  // namespace signalyard::app_service::stage_runner
