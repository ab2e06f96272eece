// A status record the page follows: one per application, kept in memory, changed only under
// its lock, and sent to the page as its event with every change.
//
//   EventedStatus<AlphaSyncStatus> state("alphas:sync-updated");
//   state.update(events, [](AlphaSyncStatus& s) { s.scanned_count += 1; });
//   if (state.try_start(events, [](auto& s) { s.is_running = true; })) spawn(task);
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "common/event_sink.h"
#include "common/json/writer.h"

namespace signalyard::app_service {

// The event goes out while the lock is held, so the page sees the changes in order (an emit
// only enqueues). The lock is never held across network traffic or database work. `Status`
// has `is_running` and a JSON record.
template <class Status>
class EventedStatus {
 public:
  explicit EventedStatus(std::string_view event) : event_(event) {}

  Status snapshot() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

  // Applies `change`, emits the record, then calls `after` (if any) still under the lock.
  void update(common::EventSink& events, const std::function<void(Status&)>& change,
              const std::function<void(const Status&)>& after = {}) {
    std::lock_guard lock(mutex_);
    change(status_);
    events.emit(event_, common::json::to_value(status_));
    if (after) after(status_);
  }

  // When nothing runs: applies `start` (which must set is_running), emits, and returns true.
  // When something runs: changes and emits nothing and returns false. One hold of the lock, so
  // of two overlapping starts exactly one wins.
  bool try_start(common::EventSink& events, const std::function<void(Status&)>& start) {
    std::lock_guard lock(mutex_);
    if (status_.is_running) return false;
    start(status_);
    events.emit(event_, common::json::to_value(status_));
    return true;
  }

 private:
  const std::string_view event_;
  mutable std::mutex mutex_;
  Status status_;  // guarded by mutex_
};

}  // namespace signalyard::app_service
