// An event sink that keeps every emitted event in order.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_sink.h"

namespace signalyard::testing {

// Appends a copy of each event under a mutex, which gives emitters on several threads one common
// order, and hands tests copies of the list.
class RecordingEventSink : public common::EventSink {
 public:
  struct Event {
    std::string name;
    common::EventPayload payload;
  };

  void emit(std::string_view event, const common::EventPayload& payload) override {
    std::lock_guard lock(mutex_);
    // The name arrives as a view, so it is copied into a string that outlives the caller's buffer.
    events_.push_back(Event{std::string(event), payload});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(events_.size());
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace signalyard::testing
