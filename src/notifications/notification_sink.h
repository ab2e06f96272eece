// Where services hand the notifications they announce. The default sink records nothing; the
// Feishu dispatcher is plugged in behind this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace signalyard::notifications {

// A run produced a qualified alpha.
struct QualifiedFoundNotification {
  std::string stage;   // the run's step_name
  std::string run_id;  // the first 8 characters of the run id
  std::string dataset_id;
  std::string neutralization;
  std::uint64_t progress_total = 0;    // the run's total_scheduled
  std::uint64_t progress_done = 0;     // completed plus invalid so far
  std::uint64_t qualified_so_far = 0;  // qualified total after this alpha
};

// A run had nothing left to do and was marked completed.
struct TaskCompletedNotification {
  std::string stage;
  std::string run_id;  // the whole run id
  std::string dataset_id;
  std::string neutralization;
  std::optional<std::string> elapsed;  // from created_at to finished_at; none when unreadable
  std::uint64_t scheduled_count = 0;
  std::uint64_t completed_count = 0;
  std::uint64_t invalid_count = 0;
  std::uint64_t qualified_count = 0;
};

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
  // Each starts sending the notification and returns at once; the outcome is not reported
  // back.
  virtual void qualified_found(const QualifiedFoundNotification& /*notification*/) {}
  virtual void task_completed(const TaskCompletedNotification& /*notification*/) {}
  virtual void task_failed(const TaskFailedNotification& /*notification*/) {}
  virtual void alpha_sync_completed(const AlphaSyncCompletedNotification& /*notification*/) {}
};

}  // namespace signalyard::notifications
