// Where services send the events the page listens to: a name ("step1:runs-updated") and a
// JSON payload (null when the event carries nothing). The desktop shell delivers them to the
// page on the GTK main thread; tests record them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace signalyard::common {

// Event payloads keep the key order their records define.
using EventPayload = nlohmann::ordered_json;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Safe from any thread. Delivery is best effort: an event that cannot be delivered (the
  // page is gone, the program is exiting) is dropped.
  virtual void emit(std::string_view event, const EventPayload& payload) = 0;
};

// Keeps every emitted event in order, for tests.
class RecordingEventSink : public EventSink {
 public:
  struct Event {
    std::string name;
    EventPayload payload;
  };

  void emit(std::string_view event, const EventPayload& payload) override {
    std::lock_guard lock(mutex_);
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

}  // namespace signalyard::common
