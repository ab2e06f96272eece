// A small look at the X display the program's windows are on: top-level windows by role,
// screenshots, and the input a user or a window manager would send.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace signalyard::testing {

struct XWindowInfo {
  unsigned long id = 0;
  std::string role;  // WM_WINDOW_ROLE (the shell sets it to the window's label)
  std::string title;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
  bool decorated_hint = true;  // false when _MOTIF_WM_HINTS removes the frame
  bool keep_above = false;     // _NET_WM_STATE holds _NET_WM_STATE_ABOVE
  // WM_NORMAL_HINTS sizes (0 when not given).
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
};

class XProbe {
 public:
  // Opens $DISPLAY; valid() is false when that fails.
  XProbe();
  ~XProbe();
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  bool valid() const { return display_ != nullptr; }
  std::vector<XWindowInfo> windows() const;
  // The viewable window with this role, if any.
  std::optional<XWindowInfo> viewable(const std::string& role) const;
  // Any window (mapped or not) with this role.
  std::optional<XWindowInfo> find(const std::string& role) const;
  // Writes the whole screen as PNG; false on failure.
  bool screenshot(const std::string& png_path) const;
  // The area (x, y, width, height) of the screen as PNG.
  bool screenshot_area(int x, int y, int width, int height, const std::string& png_path) const;
  // Writes the area of the viewable window with this role as PNG; false when it is not shown.
  bool screenshot_window(const std::string& role, const std::string& png_path) const;
  // Sends WM_DELETE_WINDOW, as a window manager does when the user closes the window.
  bool request_close(const std::string& role) const;
  // Clicks the primary button at a point of the viewable window, given as fractions of its
  // width and height.
  bool click(const std::string& role, double fx, double fy) const;
  // Gives the window the keyboard focus and types one key (an X keysym name, e.g. "Return").
  bool press_key(const std::string& role, const std::string& keysym, bool shift = false) const;

  // Opens a window of this probe's own with `role` over the whole screen, on top of the others
  // and with the keyboard focus, as another program the user works in would be; it lives as
  // long as the probe.
  bool cover_screen(const std::string& role);
  // Unmaps the window with this role as a window manager does when the user minimises it.
  bool minimise(const std::string& role) const;
  // The role of the highest viewable window in the stacking order.
  std::optional<std::string> topmost_role() const;
  // The role of the top-level window that has the keyboard focus.
  std::optional<std::string> focused_role() const;

 private:
  ::_XDisplay* display_ = nullptr;
};

}  // namespace signalyard::testing
