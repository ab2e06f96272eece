/*
 * Builds the WebKit context and the GTK windows from the configuration, then follows each window
 * until it is destroyed. open_windows makes the context and icon first, because create_window uses
 * both. Signal callbacks carry a raw WindowEntry pointer, so on_destroy marks an entry as
 * destroyed and leaves it in the map, and find treats it as absent. User closes and program closes
 * meet in request_close, while on_destroy is the common end of them all and asks for the exit when
 * no live label is left.
 */
#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell_impl.h"

namespace signalyard::shell {

void Shell::Impl::create_context() {
  context = webkit_web_context_new();
  // The scheme is registered before any view exists, so the first page load can already be
  // answered. Marking it secure lets its pages use web features limited to secure origins, and
  // CORS-enabled lets cross-origin requests be made to it.
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(),
                                         &Impl::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
  if (config.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
  }
}

void Shell::Impl::load_icon() {
  // A missing or unreadable icon is not fatal: `icon` stays null and create_window leaves the
  // window without one.
  if (config.icon_path.empty()) return;
  const EmbeddedFile* file = assets.find(config.icon_path);
  if (file == nullptr) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  if (gdk_pixbuf_loader_write(loader, file->bytes.data(), file->bytes.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the full picture, and the scaled copy is a new object that outlives it and
    // is released in ~Shell.
    if (full) icon = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
  } else {
    window_log()->warn("failed to read the window icon: {}", error ? error->message : "?");
    g_clear_error(&error);
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

void Shell::Impl::create_window(const WindowConfig& wc) {
  auto entry = std::make_unique<WindowEntry>();
  entry->impl = this;
  entry->config = wc;
  // The entry lives on the heap, so this pointer stays good for the signal handlers after the
  // unique_ptr moves into the map.
  WindowEntry* e = entry.get();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (wc.bridge) {
    const std::string script = bridge_script(key, config.version);
    // Injection at document start puts the bridge in place before the page's own scripts run, and
    // frames inside the page do not get it.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    const std::string signal =
        fmt::format("script-message-with-reply-received::{}", kBridgeHandlerName);
    // Connected before the handler is registered, so that no message can arrive with nobody
    // listening.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&Impl::on_script_message), e);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kBridgeHandlerName).c_str(), nullptr);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, config.developer_tools);

  const bool automation_view = config.automation && wc.bridge;
  e->automation_view = automation_view;
  // The context, content manager and automation flag can be set only while the view is
  // constructed, hence g_object_new with properties.
  e->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", automation_view ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  // Each byte is scaled to the range 0 to 1: 0x111111 gives 17 / 255, about 0.067, for red, green
  // and blue.
  GdkRGBA background{((wc.background_rgb >> 16) & 0xff) / 255.0,
                     ((wc.background_rgb >> 8) & 0xff) / 255.0, (wc.background_rgb & 0xff) / 255.0,
                     1.0};
  webkit_web_view_set_background_color(e->view, &background);
  g_signal_connect(e->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), e);
  g_signal_connect(e->view, "create", G_CALLBACK(&Impl::on_create), e);
  g_signal_connect(e->view, "close", G_CALLBACK(&Impl::on_view_close), e);
  g_signal_connect(e->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), e);
  g_signal_connect(e->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                   e);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  e->window = window;
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), wc.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  // GTK sizes a non-resizable window from what its content asks for, not from the default size, so
  // the view has to request the size.
  if (!wc.resizable) gtk_widget_set_size_request(GTK_WIDGET(e->view), wc.width, wc.height);
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  if (wc.min_width || wc.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width.value_or(1);
    geometry.min_height = wc.min_height.value_or(1);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorated);
  gtk_window_set_keep_above(GTK_WINDOW(window), wc.always_on_top);
  if (wc.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (icon) gtk_window_set_icon(GTK_WINDOW(window), icon);

  GtkCssProvider* css = gtk_css_provider_new();
  // Six padded digits keep the colour valid when its high bytes are zero: 0xff becomes #0000ff.
  const std::string rule =
      fmt::format("window {{ background-color: #{:06x}; }}", wc.background_rgb & 0xffffff);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(e->view));
  gtk_widget_show(GTK_WIDGET(e->view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete_event), e);
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), e);

  {
    std::lock_guard lock(labels_mutex);
    live_labels.insert(wc.label);
  }
  // Labels must differ between declarations: a second entry under the same label would replace one
  // that the first window's callbacks still point to.
  windows[wc.label] = std::move(entry);
  // The page loads at once, also while start-up still prepares what answers its calls
  // (they wait in dispatch()).
  webkit_web_view_load_uri(e->view, uri_for(wc.path).c_str());
  if (wc.visible) gtk_widget_show(window);
}

// A close request: the handler may hold it back; otherwise the window is destroyed.
void Shell::Impl::request_close(WindowEntry* e) {
  if (e->destroyed) return;
  WindowEvent event(e->config.label, WindowEvent::Kind::CloseRequested);
  deliver_window_event(event);
  // The handler may have destroyed the window itself, so the flag is read again. The entry is
  // still there to read, as destruction does not remove it from the map.
  if (!event.close_prevented() && !e->destroyed) gtk_widget_destroy(e->window);
}

// GTK's C code calls into this, and an exception must not pass through it, so it is logged here. A
// close that the handler prevented before throwing stays prevented.
void Shell::Impl::deliver_window_event(WindowEvent& event) {
  if (!window_event_handler) return;
  try {
    window_event_handler(event);
  } catch (const std::exception& ex) {
    shell_log()->error("window event handler failed: {}", ex.what());
  } catch (...) {
    shell_log()->error("window event handler failed");
  }
}

// Returning FALSE would let GTK destroy the window even when the handler had held the close back.
gboolean Shell::Impl::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* e = static_cast<WindowEntry*>(data);
  e->impl->request_close(e);
  return TRUE;  // request_close destroyed the window itself when the close went ahead
}

void Shell::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* e = static_cast<WindowEntry*>(data);
  Impl* impl = e->impl;
  // GTK may emit "destroy" more than once for a widget; the flag keeps the event and the exit
  // check to one run. It is set before the handler is called, so find already reports the window
  // as gone.
  if (e->destroyed) return;
  e->destroyed = true;
  {
    // The lock ends before the handler runs, because a handler that calls has_window would
    // otherwise wait on the mutex its own thread holds.
    std::lock_guard lock(impl->labels_mutex);
    impl->live_labels.erase(e->config.label);
  }
  WindowEvent event(e->config.label, WindowEvent::Kind::Destroyed);
  impl->deliver_window_event(event);
  // With every window gone and nobody asking for an exit, the application ends.
  bool any_left;
  {
    std::lock_guard lock(impl->labels_mutex);
    any_left = !impl->live_labels.empty();
  }
  if (!any_left) impl->self.exit(0);
}

void Shell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // The first page takes the count from 0 to 1 and a reload to 2, so a call made by document 1 can
  // then be told from the current one.
  if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<WindowEntry*>(data)->document;
}

void Shell::Impl::on_view_close(WebKitWebView*, gpointer data) {
  auto* e = static_cast<WindowEntry*>(data);
  // An automation session that ends closes its browsing context: the window goes with it.
  if (e->automation_view && !e->destroyed) gtk_widget_destroy(e->window);
}

gboolean Shell::Impl::on_web_process_terminated(WebKitWebView* view,
                                                WebKitWebProcessTerminationReason reason,
                                                gpointer data) {
  auto* e = static_cast<WindowEntry*>(data);
  shell_log()->error("the page process of window {} ended ({}); reloading the page",
                     e->config.label, static_cast<int>(reason));
  // Loads the configured start document, not the address the page had reached. Its commit raises
  // the document count, so answers still due to the ended page are dropped.
  webkit_web_view_load_uri(view, uri_for(e->config.path).c_str());
  return TRUE;
}

void Shell::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "signalyard");
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that cannot be read keep their zero: "2.5" is reported as 2.5.0.
  std::sscanf(impl->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_create_view), impl);
}

WebKitWebView* Shell::Impl::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // The view is handed out once; a later request gets null, even after the window has closed.
  if (impl->automation_view_handed) return nullptr;
  for (auto& [label, e] : impl->windows) {
    if (e->automation_view && !e->destroyed) {
      impl->automation_view_handed = true;
      return e->view;
    }
  }
  return nullptr;
}

void Shell::Impl::open_windows() {
  if (windows_open) return;
  windows_open = true;
  create_context();
  load_icon();
  for (const auto& wc : config.windows) create_window(wc);
}

namespace {

// The launch time a startup-notification id carries after "_TIME" (GTK's convention), or 0.
guint32 launch_time(std::string_view startup_id) {
  // The last "_TIME" counts, as the id may contain the text earlier. In "app-1_TIME4500" it is
  // found at 5, so the digits start at 10 and give 4500.
  const std::size_t at = startup_id.rfind("_TIME");
  if (at == std::string_view::npos) return GDK_CURRENT_TIME;
  const std::string_view digits = startup_id.substr(at + 5);
  guint32 time = GDK_CURRENT_TIME;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  // The whole rest must be a number that fits 32 bits. An empty rest, "45x" or an overflow all
  // give GDK_CURRENT_TIME, which is 0.
  return error == std::errc() && end == digits.data() + digits.size() ? time : GDK_CURRENT_TIME;
}

}  // namespace

int Shell::Impl::present_visible_windows(const std::string& startup_id) {
  std::vector<GtkWindow*> shown;
  // GTK's own list is used because it also holds dialogs, which have no entry in `windows`. The
  // list is ours to free, the windows in it are not.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    GtkWindow* window = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
        gtk_widget_get_visible(GTK_WIDGET(window))) {
      shown.push_back(window);
    }
  }
  g_list_free(toplevels);
  if (shown.empty()) return 0;
  // Dialogs last, so that a dialog stays above the window it asks about.
  std::stable_partition(shown.begin(), shown.end(), [](GtkWindow* w) {
    // True puts a window in the front group, so a list of dialog then main becomes main then
    // dialog, and the dialog is raised last.
    return !GTK_IS_DIALOG(w) && gtk_window_get_transient_for(w) == nullptr;
  });
  // Without the launch's own time, the X server's present time: window managers that guard
  // against focus stealing compare it with the time of the user's last input elsewhere, and
  // the user has just asked for the window.
  guint32 time = launch_time(startup_id);
  GdkWindow* first = gtk_widget_get_window(GTK_WIDGET(shown.front()));
  // The server time is asked for only on X11 and once the window has a GdkWindow; otherwise the
  // time stays 0.
  if (time == GDK_CURRENT_TIME && first != nullptr && GDK_IS_X11_WINDOW(first)) {
    time = gdk_x11_get_server_time(first);
  }
  for (GtkWindow* window : shown) {
    gtk_window_deiconify(window);
    gtk_window_present_with_time(window, time);
  }
  if (!startup_id.empty()) gdk_notify_startup_complete_with_id(startup_id.c_str());
  return static_cast<int>(shown.size());
}

WindowEntry* Shell::Impl::find(std::string_view label) {
  auto it = windows.find(label);
  if (it == windows.end() || it->second->destroyed) return nullptr;
  return it->second.get();
}

}  // namespace signalyard::shell
