// The desktop shell: GTK 3 windows with WebKitGTK web views, created by label from the
// program's window declarations, showing the embedded page files from the custom scheme, with
// the command bridge, events and channels to the page, the message dialog and the opener.
//
// Everything GTK and WebKit lives behind this header; the rest of the program sees AppHandle.
// The shell runs on the main thread; AppHandle calls are safe from any thread unless their
// comment says otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "shell/app_handle.h"
#include "shell/assets.h"

namespace signalyard::shell {

struct WindowConfig {
  std::string label;
  std::string path;  // the embedded document, "/index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool always_on_top = false;
  bool centered = true;
  unsigned background_rgb = 0x111111;
  // The page of this window may call commands and receives events.
  bool bridge = false;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;  // created in this order
  std::vector<EmbeddedFile> files;
  std::string icon_path;  // an embedded PNG used as the windows' icon ("" = none)
  bool developer_tools = false;
  // Lets WebKitWebDriver drive the bridge window (test runs only).
  bool automation = false;
};

class Shell final : public AppHandle {
 public:
  // Initialises GTK. Fails when no display can be opened.
  static common::Result<std::unique_ptr<Shell>> create(ShellConfig config);
  ~Shell() override;

  // The command dispatcher: returns false for a name it does not know (the page's call is then
  // rejected with "command {name} not found"). Pages load as soon as their windows are made,
  // so the page and the rest of start-up get ready side by side: calls that come before the
  // dispatcher is set wait for it and are handed to it here, in the order they came. Main
  // thread only.
  void set_invoke_handler(std::function<bool(Invocation)> handler);
  // Called on the main thread for every window event.
  void set_window_event_handler(std::function<void(WindowEvent&)> handler);

  // Creates the windows (once), which starts loading their pages, and waits, up to
  // `map_limit`, until the visible ones are on screen.
  void open_windows(std::chrono::milliseconds map_limit = std::chrono::seconds(3));
  // Runs `work` on another thread while this (the main) thread keeps the windows drawn;
  // returns when `work` has ended, rethrowing what it threw. `work` must not use GTK.
  void run_beside(const std::function<void()>& work);

  // Creates the windows unless open_windows() did, and runs the main loop until exit is
  // requested (or every window is gone); then destroys the remaining windows. Returns the exit
  // code.
  int run();

  // From any thread: on the main thread, shows the visible top-level windows (the main window,
  // or the splash, and a dialog that is showing) de-iconified, raised and focused, with the
  // launch time of `startup_id` (a startup-notification id, "" for none) when it carries one,
  // ends that startup notification, then calls `done` there with the number of windows shown.
  // Nothing runs once the main loop has ended.
  void present_windows(std::string startup_id, std::function<void(int shown)> done);

  // AppHandle.
  common::Status show_window(std::string_view label) override;
  common::Status focus_window(std::string_view label) override;
  common::Status close_window(std::string_view label) override;
  bool has_window(std::string_view label) const override;
  bool ask(const MessageDialog& dialog) override;
  void exit(int code) override;
  void emit(std::string_view event, const common::EventPayload& payload) override;

  struct Impl;

 private:
  explicit Shell(ShellConfig config);
  std::unique_ptr<Impl> impl_;
};

// Sends the messages of GLib, GTK and WebKit to the program's log under the windowing layer's
// target. Call once, before GTK starts.
void forward_glib_logs();

}  // namespace signalyard::shell
