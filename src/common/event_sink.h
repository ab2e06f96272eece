// Where services send the events the page listens to: a name ("step1:runs-updated") and a
// JSON payload (null when the event carries nothing). The desktop shell delivers them to the
// page on the GTK main thread; tests record them (tests/support/recording_event_sink.h).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

}  // namespace signalyard::common
