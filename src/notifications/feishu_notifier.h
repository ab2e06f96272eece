// The Feishu notifier: the notification sink of the running program. Every sink method queues
// its event and returns; one sender task takes the events in order and, per event, loads the
// settings, skips the event unless the address and secret are set and the kind's switch is
// on, builds the card and sends it.
//
//   auto notifier = FeishuNotifier::start(runtime, state.storage);
//   app.manage<NotificationSink>(notifier);
//   ...
//   dispatch_feishu_notification(*notifier, TaskFailedNotification{...});   // or
//   notifier->task_failed(...)
//
// The queue is bounded: a full queue drops the new event with a Warn line, so that a hanging
// webhook holds one thread and never the producers. A failed delivery is logged (kind and
// error chain) and not retried. When the runtime shuts down, the send in flight is aborted
// and the queued events are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "common/task_runtime.h"
#include "notifications/feishu_card.h"
#include "notifications/feishu_webhook.h"
#include "notifications/notification_sink.h"
#include "storage/storage_paths.h"

namespace signalyard::notifications {

class FeishuNotifier final : public NotificationSink {
 public:
  struct Options {
    std::size_t capacity = 64;
    // Clock and time-out of each send; the sender supplies the stop token.
    FeishuSendOptions send;
  };

  // Starts the sender on `runtime`. If the runtime refuses the task, every event is dropped.
  static std::shared_ptr<FeishuNotifier> start(common::TaskRuntime& runtime,
                                               storage::StoragePaths paths, Options options);
  static std::shared_ptr<FeishuNotifier> start(common::TaskRuntime& runtime,
                                               storage::StoragePaths paths) {
    return start(runtime, std::move(paths), Options{});
  }

  // Ends the sender after the event in hand; queued events are dropped.
  ~FeishuNotifier() override;
  FeishuNotifier(const FeishuNotifier&) = delete;
  FeishuNotifier& operator=(const FeishuNotifier&) = delete;

  // Queues the event and returns at once; never blocks on the sender.
  void dispatch(FeishuNotificationEvent event);

  void qualified_found(const QualifiedFoundNotification& n) override { dispatch(n); }
  void task_completed(const TaskCompletedNotification& n) override { dispatch(n); }
  void task_failed(const TaskFailedNotification& n) override { dispatch(n); }
  void alpha_sync_completed(const AlphaSyncCompletedNotification& n) override { dispatch(n); }
  void qualified_check_completed(const QualifiedCheckCompletedNotification& n) override {
    dispatch(n);
  }

  // For tests: waits until the queue is empty and no event is in hand; false on time-out.
  bool wait_until_idle(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  explicit FeishuNotifier(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void run_sender(const std::shared_ptr<State>& state, std::stop_token stop);

  std::shared_ptr<State> state_;
};

// Queues `event` on the notifier; returns at once.
void dispatch_feishu_notification(FeishuNotifier& notifier, FeishuNotificationEvent event);

}  // namespace signalyard::notifications
