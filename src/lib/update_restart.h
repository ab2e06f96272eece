// The restart after an installed update: 1.5 s after the install command answered, the
// program ends as a confirmed exit does (live runs stopped, code 0); once the event loop has
// ended, the process entry releases the data folder and starts the installed program.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app_updates/restart.h"
#include "common/task_runtime.h"
#include "platform/single_instance.h"
#include "shell/app_handle.h"

namespace signalyard::lib {

inline constexpr std::chrono::milliseconds kUpdateExitDelay{1500};

class UpdateRestart final : public app_updates::ProgramRestart {
 public:
  UpdateRestart(shell::AppHandle& app, common::TaskRuntime& runtime,
                std::chrono::milliseconds delay = kUpdateExitDelay)
      : app_(app), runtime_(runtime), delay_(delay) {}

  void exit_and_restart(const std::filesystem::path& program) override;

  // The program to start after the event loop, once one was asked for.
  std::optional<std::filesystem::path> requested_program() const;

 private:
  shell::AppHandle& app_;
  common::TaskRuntime& runtime_;
  std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> program_;  // guarded by mutex_
};

// Starts the requested program, if any, detached from this process; a failure is logged. The
// data folder's claim is released first, so that the installed program becomes the running
// program instead of asking this one, which is ending, to show its window.
void start_requested_program(const UpdateRestart& restart, platform::InstanceClaim& claim);

}  // namespace signalyard::lib
