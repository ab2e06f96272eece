// Where services hand the notifications they announce. The default sink records nothing; the
// Feishu dispatcher is plugged in behind this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace signalyard::notifications {

// A run that ended abnormally.
struct TaskFailedNotification {
  std::string stage;  // the run's step_name
  std::string run_id;
  std::string dataset;  // the run's dataset_id
  std::string neutralization;
  std::string reason;
};

// An online alpha sync that ended without error and without failed items.
struct AlphaSyncCompletedNotification {
  std::optional<std::string> scope_label;
  std::optional<std::string> elapsed;
  std::uint64_t scanned_count = 0;
  std::uint64_t synced_count = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t sync_failed_count = 0;
};

class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  // Starts sending the notification and returns at once; the outcome is not reported back.
  virtual void task_failed(const TaskFailedNotification& /*notification*/) {}
  virtual void alpha_sync_completed(const AlphaSyncCompletedNotification& /*notification*/) {}
};

}  // namespace signalyard::notifications
