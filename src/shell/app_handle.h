// The application handle that commands and hooks use to reach the desktop shell: windows by
// label, the two-button message dialog, events and channels to the page, the exit request and
// the managed application state. Plain C++: the GTK implementation is Shell (shell.h), and
// tests use their own fake.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <typeindex>
#include <utility>

#include "common/error.h"
#include "common/event_sink.h"

namespace signalyard::shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSplashWindow = "splashscreen";

// A window event as the shell reports it to the window-event handler (main thread).
class WindowEvent {
 public:
  enum class Kind { CloseRequested, Destroyed };

  WindowEvent(std::string label, Kind kind) : label_(std::move(label)), kind_(kind) {}

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }
  // For CloseRequested: keeps the window open; the shell's default closes it.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  std::string label_;
  Kind kind_;
  bool close_prevented_ = false;
};

struct MessageDialog {
  std::string title;
  std::string message;
  std::string confirm_label;
  std::string cancel_label;
};

// The sending end of a per-call channel that a page passed as a command argument. Messages
// reach the page's handler in the order they were sent. Safe from any thread.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const nlohmann::ordered_json& message) = 0;
};

// What rejects a page's call: the error text and the error's kind (where the error was born;
// kOther for a text of the command's own). A command that rejects with an error object (its
// keys in ascending byte order) carries it in `object`; the page then receives the object
// unchanged plus the kind, and the text is its message, for logs and callers that want a text.
// The page tells failures apart by the kind, never by the text (bridge.h: the kind's word).
struct Rejection : std::string {
  Rejection() = default;
  Rejection(std::string text) : std::string(std::move(text)) {}  // NOLINT: implicit on purpose
  Rejection(const char* text) : std::string(text) {}             // NOLINT: implicit on purpose
  // The outermost message of `error`, under its kind.
  Rejection(const common::Error& error)  // NOLINT: implicit on purpose
      : std::string(error.message()), kind(error.kind()) {}
  Rejection(common::ErrorKind error_kind, std::string text)
      : std::string(std::move(text)), kind(error_kind) {}
  Rejection(std::string text, nlohmann::json error_object,
            common::ErrorKind error_kind = common::ErrorKind::kOther)
      : std::string(std::move(text)), kind(error_kind), object(std::move(error_object)) {}

  common::ErrorKind kind = common::ErrorKind::kOther;
  std::optional<nlohmann::json> object;
};

// A command's answer as the shell sends it to the page.
using Reply = tl::expected<nlohmann::ordered_json, Rejection>;

// One command call from the page, as the shell hands it to the command dispatcher.
// An argument the page sent that the shell could not read (text that is not valid Unicode).
struct UnreadableArgument {
  std::string key;
  std::string reason;
};

struct Invocation {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  // Set when an argument could not be read: the call is refused with the invalid-args text
  // naming it, before the command runs.
  std::optional<UnreadableArgument> unreadable_argument;
  // Called exactly once per handled invocation, from any thread (the shell marshals it to the
  // page's thread): the JSON result, or what rejects the page's call.
  std::function<void(Reply)> reply;
  // Resolves the page's channel objects among the arguments; may be empty.
  std::function<std::shared_ptr<Channel>(std::uint64_t id)> open_channel;
};

class AppHandle : public common::EventSink {
 public:
  // Window requests by label. From the main thread they act at once; from another thread
  // they are queued to the main thread in call order. An unknown label is an error.
  virtual common::Status show_window(std::string_view label) = 0;
  virtual common::Status focus_window(std::string_view label) = 0;
  virtual common::Status close_window(std::string_view label) = 0;
  virtual bool has_window(std::string_view label) const = 0;

  // Shows a modal two-button message dialog and waits for the answer (main thread only).
  // True when the confirm button was chosen; closing the dialog counts as cancel.
  virtual bool ask(const MessageDialog& dialog) = 0;

  // Asks the application to end with `code`. The first request wins; later ones are ignored.
  virtual void exit(int code) = 0;

  // Managed state, looked up by type.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace signalyard::shell
