/*
 * Splits the restart after an update into two halves: a delayed background task that stops the
 * live runs and ends the program, and a start of the new program after the event loop. The path
 * kept under the mutex links the two.
 */
#include "lib/update_restart.h"

#include "app_updates/process.h"
#include "common/log.h"
#include "lib/exit_handling.h"

namespace signalyard::lib {

void UpdateRestart::exit_and_restart(const std::filesystem::path& program) {
  {
    // Stored before the task is spawned, so the path is still there for a later exit if scheduling
    // fails. The inner block frees the mutex before the spawn.
    std::lock_guard lock(mutex_);
    program_ = program;
  }
  // The task captures the delay by value and the app by reference instead of `this`, so it needs
  // the app to outlive it, but not this object.
  const auto delay = delay_;
  auto& app = app_;
  const bool spawned = runtime_.spawn("update exit", [&app, delay](std::stop_token stop) {
    // A stop means the program is exiting already; the restart still follows the loop.
    if (common::sleep_for(stop, delay)) stop_active_runs_on_exit(app);
  });
  if (!spawned) {
    common::logger(common::log_targets::kRoot)
        ->warn("[app-exit] could not schedule the exit after the update");
  }
}

std::optional<std::filesystem::path> UpdateRestart::requested_program() const {
  std::lock_guard lock(mutex_);
  return program_;
}

void start_requested_program(const UpdateRestart& restart, platform::InstanceClaim& claim) {
  const auto program = restart.requested_program();
  if (!program) return;
  claim.release();
  if (auto started = app_updates::start_detached(*program); !started) {
    common::logger(common::log_targets::kRoot)
        ->error("[app-exit] failed to start the updated program: {}", started.error().full_text());
  }
}

}  // namespace signalyard::lib
