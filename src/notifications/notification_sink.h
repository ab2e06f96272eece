// Where services hand the notifications they announce: one method per kind, each taking the
// kind's record. The default sink records nothing; the Feishu notifier (feishu_notifier.h)
// is plugged in behind this interface at start-up.
//
// A sink method only queues: it never blocks, waits, or touches the database or the network,
// so a producer may call it while it holds a lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace signalyard::notifications {

// A stage run produced a qualified alpha.
struct QualifiedFoundNotification {
  std::string stage;   // the run's step_name
  std::string run_id;  // shown as given: the stage runner cuts it to its first 8 characters
  std::string dataset_id;
  std::string neutralization;
  std::uint64_t progress_total = 0;    // total_scheduled
  std::uint64_t progress_done = 0;     // completed plus invalid so far
  std::uint64_t qualified_so_far = 0;  // qualified total after this result
};

// A stage run finished all its expressions.
struct TaskCompletedNotification {
  std::string stage;
  std::string run_id;
  std::string dataset_id;
  std::string neutralization;
  std::optional<std::string> elapsed{};  // none when the run's times give none
  std::uint64_t scheduled_count = 0;
  std::uint64_t completed_count = 0;
  std::uint64_t invalid_count = 0;
  std::uint64_t qualified_count = 0;
};

// A run stopped on an error, or was found interrupted when its workspace was activated.
struct TaskFailedNotification {
  std::string stage;
  std::string run_id;
  std::string dataset_id;
  std::string neutralization;
  std::string reason;
};

// The online alpha sync finished without an error.
struct AlphaSyncCompletedNotification {
  std::optional<std::string> scope_label{};
  std::optional<std::string> elapsed{};
  std::uint64_t scanned_count = 0;
  std::uint64_t synced_count = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t sync_failed_count = 0;
};

// The qualified-alpha check finished without an error.
struct QualifiedCheckCompletedNotification {
  std::optional<std::string> scope_label{};
  std::optional<std::string> elapsed{};
  std::uint64_t checked_count = 0;
  std::uint64_t check_success_count = 0;
  std::uint64_t check_failed_count = 0;
  std::uint64_t submittable_count = 0;
  std::uint64_t blocked_count = 0;
};

class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  // Each starts the notification and returns at once; the outcome is not reported back.
  virtual void qualified_found(const QualifiedFoundNotification& /*notification*/) {}
  virtual void task_completed(const TaskCompletedNotification& /*notification*/) {}
  virtual void task_failed(const TaskFailedNotification& /*notification*/) {}
  virtual void alpha_sync_completed(const AlphaSyncCompletedNotification& /*notification*/) {}
  virtual void qualified_check_completed(
      const QualifiedCheckCompletedNotification& /*notification*/) {}
};

}  // namespace signalyard::notifications
