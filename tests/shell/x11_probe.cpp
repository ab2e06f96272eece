/*
 * Finds, captures and drives windows on an X display. Lookups by role start from windows(), which
 * reads the root's children afresh on each call; the actions then use the id and geometry it
 * reported. Only the display connection is kept between calls, so a window can move or vanish
 * between lookup and action. Xlib buffers requests, so actions end with a sync or flush, and short
 * pauses give other clients time to react.
 */
#include "shell/x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace signalyard::testing {
namespace {

// Returns the property's bytes, or an empty string when the atom does not exist, the window lacks
// the property or its items are not 8 bits wide. The read length counts 32-bit units, so 4096
// allows 16384 bytes and longer text is cut.
std::string text_property(Display* d, Window w, const char* name) {
  Atom atom = XInternAtom(d, name, True);
  if (atom == None) return {};
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, atom, 0, 4096, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

// Answers true unless the hints say otherwise, so a window without the property counts as
// decorated.
bool motif_decorated(Display* d, Window w) {
  Atom atom = XInternAtom(d, "_MOTIF_WM_HINTS", True);
  if (atom == None) return true;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool decorated = true;
  if (XGetWindowProperty(d, w, atom, 0, 5, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    // Xlib hands over 32-bit items as an array of long, which is 8 bytes each on 64-bit Linux;
    // reading them as 32-bit integers would pick the wrong fields.
    const auto* hints = reinterpret_cast<const unsigned long*>(data);
    // The bit of value 2 in the first item marks the third item as given: {2, 0, 0} yields false,
    // while {1, 0, 0} keeps the default true.
    if (count >= 3 && (hints[0] & 2)) decorated = hints[2] != 0;
    XFree(data);
  }
  return decorated;
}

// The state property is a list of atoms. If either name was never interned on this server, no
// window can carry the state, so the answer is false without a read.
bool has_state(Display* d, Window w, const char* state) {
  Atom prop = XInternAtom(d, "_NET_WM_STATE", True);
  Atom wanted = XInternAtom(d, state, True);
  if (prop == None || wanted == None) return false;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(d, w, prop, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == wanted;
    XFree(data);
  }
  return found;
}

// XSync waits only until the server has processed the requests, not until other clients have
// handled the resulting events. This pause gives them time but guarantees nothing.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

// Windows come and go while the probe looks at them: a request about a window that just went
// away fails harmlessly instead of ending the process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

XProbe::XProbe() {
  // The handler belongs to the whole process, not to one display, and stays installed after the
  // probe is gone. Xlib's default handler would exit on the first error.
  XSetErrorHandler(&ignore_x_errors);
  display_ = XOpenDisplay(nullptr);
}

XProbe::~XProbe() {
  // Closing the connection also destroys the windows created through it, which is how a
  // cover_screen() window ends.
  if (display_) XCloseDisplay(display_);
}

std::vector<XWindowInfo> XProbe::windows() const {
  std::vector<XWindowInfo> out;
  if (!display_) return out;
  Display* d = display_;
  XSync(d, False);
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int n = 0;
  // The server lists children from bottom to top, and topmost_role() relies on that order. Only
  // direct children of the root are visited, so their x and y are screen coordinates.
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    // The window may have been destroyed since the tree was read; it is then left out.
    if (!XGetWindowAttributes(d, children[i], &attrs)) continue;
    XWindowInfo info;
    info.id = children[i];
    info.role = text_property(d, children[i], "WM_WINDOW_ROLE");
    info.title = text_property(d, children[i], "_NET_WM_NAME");
    info.viewable = attrs.map_state == IsViewable;
    info.x = attrs.x;
    info.y = attrs.y;
    info.width = attrs.width;
    info.height = attrs.height;
    info.decorated_hint = motif_decorated(d, children[i]);
    info.keep_above = has_state(d, children[i], "_NET_WM_STATE_ABOVE");
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, children[i], &hints, &supplied)) {
      if (hints.flags & PMinSize)
        info.min_width = hints.min_width, info.min_height = hints.min_height;
      if (hints.flags & PMaxSize)
        info.max_width = hints.max_width, info.max_height = hints.max_height;
    }
    // Windows without a role are dropped here, so no lookup built on this list sees them,
    // topmost_role() included.
    if (!info.role.empty()) out.push_back(info);
  }
  if (children) XFree(children);
  return out;
}

std::optional<XWindowInfo> XProbe::viewable(const std::string& role) const {
  for (auto& w : windows()) {
    if (w.role == role && w.viewable) return w;
  }
  return std::nullopt;
}

// A later match replaces the first only if it is viewable. Among several viewable matches this
// returns the highest, whereas viewable() returns the lowest.
std::optional<XWindowInfo> XProbe::find(const std::string& role) const {
  std::optional<XWindowInfo> found;
  for (auto& w : windows()) {
    if (w.role == role && (!found || w.viewable)) found = w;
  }
  return found;
}

bool XProbe::screenshot(const std::string& png_path) const {
  if (!display_) return false;
  XWindowAttributes attrs;
  XGetWindowAttributes(display_, DefaultRootWindow(display_), &attrs);
  return screenshot_area(0, 0, attrs.width, attrs.height, png_path);
}

bool XProbe::screenshot_window(const std::string& role, const std::string& png_path) const {
  auto w = viewable(role);
  if (!w) return false;
  // The pixels come from the root window, so anything covering the window appears in the picture
  // too.
  return screenshot_area(w->x, w->y, w->width, w->height, png_path);
}

bool XProbe::screenshot_area(int left, int top, int width, int height,
                             const std::string& png_path) const {
  if (!display_ || width <= 0 || height <= 0) return false;
  Display* d = display_;
  Window root = DefaultRootWindow(d);
  XWindowAttributes root_attrs;
  XGetWindowAttributes(d, root, &root_attrs);
  // Clip to the screen: XGetImage fails for an area that reaches outside it.
  if (left < 0) width += left, left = 0;
  if (top < 0) height += top, top = 0;
  // On a screen 1920 wide, left 1900 with width 100 leaves 20. An area wholly outside ends at zero
  // or below and is refused.
  width = std::min(width, root_attrs.width - left);
  height = std::min(height, root_attrs.height - top);
  if (width <= 0 || height <= 0) return false;
  XImage* image = XGetImage(d, root, left, top, width, height, AllPlanes, ZPixmap);
  if (!image) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      // Pixels are taken as 0xRRGGBB, so 0x336699 gives 0x33, 0x66, 0x99. Rows are addressed by
      // stride because the pixbuf may pad them.
      guchar* out = pixels + y * stride + x * 3;
      out[0] = (p >> 16) & 0xff;
      out[1] = (p >> 8) & 0xff;
      out[2] = p & 0xff;
    }
  }
  XDestroyImage(image);
  const bool ok = gdk_pixbuf_save(pixbuf, png_path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok;
}

// Uses find(), so an unmapped window can be asked as well. True means the message was sent;
// whether the window closes is up to its client.
bool XProbe::request_close(const std::string& role) const {
  auto w = find(role);
  if (!w || !display_) return false;
  Display* d = display_;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w->id;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w->id, False, NoEventMask, &event);
  XFlush(d);
  return true;
}

bool XProbe::press_key(const std::string& role, const std::string& keysym, bool shift) const {
  auto w = viewable(role);
  if (!w || !display_) return false;
  Display* d = display_;
  KeySym sym = XStringToKeysym(keysym.c_str());
  if (sym == NoSymbol) return false;
  KeyCode code = XKeysymToKeycode(d, sym);
  KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
  // Fake key events go to whichever window has the focus, so the focus must have moved before the
  // first one is sent.
  XSetInputFocus(d, w->id, RevertToParent, CurrentTime);
  XSync(d, False);
  settle();
  // The keycode names a key, not its shift level, so the caller asks for Shift, which is held
  // around the press and release.
  if (shift) XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
  XSync(d, False);
  return true;
}

}  // namespace signalyard::testing

namespace signalyard::testing {

bool XProbe::click(const std::string& role, double fx, double fy) const {
  auto w = viewable(role);
  if (!w || !display_) return false;
  Display* d = display_;
  // A window at x 100 with width 400 and fx 0.5 is clicked at x 300. The button event goes to
  // whatever lies under the pointer there.
  const int x = w->x + static_cast<int>(w->width * fx);
  const int y = w->y + static_cast<int>(w->height * fy);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XSync(d, False);
  settle();
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  settle();
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return true;
}

bool XProbe::cover_screen(const std::string& role) {
  if (!display_) return false;
  Display* d = display_;
  Window root = DefaultRootWindow(d);
  XWindowAttributes root_attrs;
  XGetWindowAttributes(d, root, &root_attrs);
  Window w = XCreateSimpleWindow(d, root, 0, 0, root_attrs.width, root_attrs.height, 0, 0, 0);
  XChangeProperty(d, w, XInternAtom(d, "WM_WINDOW_ROLE", False), XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(role.c_str()),
                  static_cast<int>(role.size()));
  XMapRaised(d, w);
  XSync(d, False);
  settle();
  // Focus can only be given to a viewable window, so mapping comes first. The error handler would
  // swallow the failure otherwise.
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  return true;
}

bool XProbe::minimise(const std::string& role) const {
  auto w = viewable(role);
  if (!w || !display_) return false;
  // The window still exists after this: find() returns it with viewable false, while viewable() no
  // longer does.
  XUnmapWindow(display_, w->id);
  XSync(display_, False);
  return true;
}

std::optional<std::string> XProbe::topmost_role() const {
  std::optional<std::string> top;
  for (const auto& w : windows()) {
    if (w.viewable) top = w.role;  // bottom to top
  }
  return top;
}

// The focus may sit on a nested child window, so this climbs parent by parent until the parent is
// the root. None and PointerRoot are special values rather than windows and give no role, as does
// a top-level window without one. The climb stops after 32 levels.
std::optional<std::string> XProbe::focused_role() const {
  if (!display_) return std::nullopt;
  Display* d = display_;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window root = DefaultRootWindow(d);
  // Up to the top-level window, the root's child.
  for (int depth = 0; focus != None && focus != PointerRoot && focus != root && depth < 32;
       ++depth) {
    Window r, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, focus, &r, &parent, &children, &n)) return std::nullopt;
    if (children) XFree(children);
    if (parent == root) {
      const std::string role = text_property(d, focus, "WM_WINDOW_ROLE");
      return role.empty() ? std::nullopt : std::optional<std::string>(role);
    }
    focus = parent;
  }
  return std::nullopt;
}

}  // namespace signalyard::testing
