// Where services hand the notifications they announce. The default sink records nothing; the
// Feishu dispatcher is plugged in behind this interface.
#pragma once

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

class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  // Starts sending the notification and returns at once; the outcome is not reported back.
  virtual void task_failed(const TaskFailedNotification& /*notification*/) {}
};

}  // namespace signalyard::notifications
