#include "shell/shell.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "shell/bridge.h"

namespace signalyard::shell {
namespace {

const std::shared_ptr<spdlog::logger>& shell_log() {
  static const auto log = common::logger("signalyard_lib::shell");
  return log;
}

const std::shared_ptr<spdlog::logger>& window_log() {
  static const auto log = common::logger(common::log_targets::kWindowing);
  return log;
}

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};

std::string uri_for(std::string_view path) { return fmt::format("{}{}", kOrigin, path); }

// Calls a WebKit reply on the main thread once, however the reply function is copied.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)),
        context(static_cast<JSCContext*>(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Released on the main thread by answer(); a reply never answered is released where the
  // last reference goes (WebKit then rejects the page's call).
  ~PendingReply() { release(); }

  void answer(const std::string& text) {
    if (!reply) return;
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    release();
  }
  void release() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
};

}  // namespace

struct WindowEntry {
  Shell::Impl* impl = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool destroyed = false;
  bool automation_view = false;
  bool page_requested = false;
};

struct Shell::Impl {
  Shell& self;
  ShellConfig config;
  AssetServer assets;
  std::string key = make_bridge_key();
  std::thread::id main_thread = std::this_thread::get_id();

  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GdkPixbuf* icon = nullptr;
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;  // main thread

  mutable std::mutex labels_mutex;
  std::set<std::string, std::less<>> live_labels;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  guint idle_source = 0;
  bool shutting_down = false;  // under queue_mutex: no more posts are taken

  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};
  bool automation_view_handed = false;
  bool windows_open = false;

  std::function<bool(Invocation)> invoke_handler;
  std::function<void(WindowEvent&)> window_event_handler;

  Impl(Shell& s, ShellConfig c) : self(s), config(std::move(c)), assets(config.files) {}

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Runs `fn` on the main thread after everything posted before it.
  void post(std::function<void()> fn) {
    std::lock_guard lock(queue_mutex);
    // After the loop has ended nothing runs any more; the work is kept so that what it holds
    // (WebKit replies) is released on the main thread when the shell goes.
    queue.push_back(std::move(fn));
    if (idle_source == 0 && !shutting_down) {
      idle_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
  }
  void run_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
      fn();
    } else {
      post(std::move(fn));
    }
  }
  static gboolean drain(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(impl->queue_mutex);
      batch.swap(impl->queue);
      impl->idle_source = 0;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  WindowEntry* find(std::string_view label) {
    auto it = windows.find(label);
    if (it == windows.end() || it->second->destroyed) return nullptr;
    return it->second.get();
  }

  // --- windows ---------------------------------------------------------------------------

  void create_context() {
    context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(),
                                           &Impl::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kScheme).c_str());
    if (config.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started),
                       this);
    }
  }

  void load_icon() {
    if (config.icon_path.empty()) return;
    const EmbeddedFile* file = assets.find(config.icon_path);
    if (file == nullptr) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    if (gdk_pixbuf_loader_write(loader, file->bytes.data(), file->bytes.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader);
      if (full) icon = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
    } else {
      window_log()->warn("failed to read the window icon: {}", error ? error->message : "?");
      g_clear_error(&error);
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  void create_window(const WindowConfig& wc) {
    auto entry = std::make_unique<WindowEntry>();
    entry->impl = this;
    entry->config = wc;
    WindowEntry* e = entry.get();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (wc.bridge) {
      const std::string script = bridge_script(key, config.version);
      WebKitUserScript* user_script =
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, user_script);
      webkit_user_script_unref(user_script);
      const std::string signal =
          fmt::format("script-message-with-reply-received::{}", kBridgeHandlerName);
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
    e->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
        settings, "is-controlled-by-automation", automation_view ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);

    GdkRGBA background{((wc.background_rgb >> 16) & 0xff) / 255.0,
                       ((wc.background_rgb >> 8) & 0xff) / 255.0,
                       (wc.background_rgb & 0xff) / 255.0, 1.0};
    webkit_web_view_set_background_color(e->view, &background);
    g_signal_connect(e->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), e);
    g_signal_connect(e->view, "create", G_CALLBACK(&Impl::on_create), e);
    g_signal_connect(e->view, "close", G_CALLBACK(&Impl::on_view_close), e);
    g_signal_connect(e->view, "web-process-terminated",
                     G_CALLBACK(&Impl::on_web_process_terminated), e);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    e->window = window;
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), wc.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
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
    windows[wc.label] = std::move(entry);
    // A page that calls commands loads once they can be answered (set_invoke_handler).
    if (!wc.bridge || invoke_handler) load_page(e);
    if (wc.visible) gtk_widget_show(window);
  }

  void load_page(WindowEntry* e) {
    if (e->page_requested) return;
    e->page_requested = true;
    webkit_web_view_load_uri(e->view, uri_for(e->config.path).c_str());
  }

  // A close request: the handler may hold it back; otherwise the window is destroyed.
  void request_close(WindowEntry* e) {
    if (e->destroyed) return;
    WindowEvent event(e->config.label, WindowEvent::Kind::CloseRequested);
    deliver_window_event(event);
    if (!event.close_prevented() && !e->destroyed) gtk_widget_destroy(e->window);
  }

  void deliver_window_event(WindowEvent& event) {
    if (!window_event_handler) return;
    try {
      window_event_handler(event);
    } catch (const std::exception& ex) {
      shell_log()->error("window event handler failed: {}", ex.what());
    } catch (...) {
      shell_log()->error("window event handler failed");
    }
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    e->impl->request_close(e);
    return TRUE;  // request_close destroyed the window itself when the close went ahead
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    Impl* impl = e->impl;
    if (e->destroyed) return;
    e->destroyed = true;
    {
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

  // --- custom scheme -----------------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const AssetResponse answer = impl->assets.serve(uri ? uri : "");
    GInputStream* stream = g_memory_input_stream_new_from_data(
        answer.body.data(), static_cast<gssize>(answer.body.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                          std::string(answer.reason).c_str());
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // --- navigation --------------------------------------------------------------------------

  void open_external(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      // The address may carry a token: name only its scheme.
      shell_log()->warn("[opener] no system handler opened the {} link: {}",
                        uri.substr(0, uri.find(':')), error ? error->message : "unknown error");
      g_clear_error(&error);
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    const NavigationVerdict verdict = judge_navigation(target);
    if (verdict == NavigationVerdict::Allow &&
        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (verdict == NavigationVerdict::External) {
      shell_log()->info("[opener] window {} refused a navigation to a {} link; opening it outside",
                        e->config.label, target.substr(0, target.find(':')));
      e->impl->open_external(target);
    } else if (verdict == NavigationVerdict::Refuse) {
      shell_log()->warn("window {} refused a navigation away from the page", e->config.label);
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no window of the page's own making
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    // An automation session that ends closes its browsing context: the window goes with it.
    if (e->automation_view && !e->destroyed) gtk_widget_destroy(e->window);
  }

  static gboolean on_web_process_terminated(WebKitWebView* view,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    shell_log()->error("the page process of window {} ended ({}); reloading the page",
                       e->config.label, static_cast<int>(reason));
    webkit_web_view_load_uri(view, uri_for(e->config.path).c_str());
    return TRUE;
  }

  // --- automation (test runs) --------------------------------------------------------------

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "signalyard");
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(impl->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_create_view),
                     impl);
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->automation_view_handed) return nullptr;
    for (auto& [label, e] : impl->windows) {
      if (e->automation_view && !e->destroyed) {
        impl->automation_view_handed = true;
        return e->view;
      }
    }
    return nullptr;
  }

  // --- bridge ------------------------------------------------------------------------------

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    Impl* impl = e->impl;
    auto refuse = [reply](const char* why) {
      shell_log()->warn("command bridge refused a message: {}", why);
      webkit_script_message_reply_return_error_message(reply, "command bridge refused the call");
      return TRUE;
    };
    if (e->destroyed) return refuse("window is closing");
    const char* page = webkit_web_view_get_uri(e->view);
    if (page == nullptr || judge_navigation(page) != NavigationVerdict::Allow) {
      return refuse("the page is not the program's own");
    }
    if (!jsc_value_is_string(value)) return refuse("message is not text");
    gchar* text = jsc_value_to_string(value);
    auto message = parse_bridge_message(text ? text : "", impl->key);
    g_free(text);
    if (!message) return refuse(message.error().message().c_str());

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    if (auto* open = std::get_if<OpenUrlMessage>(&*message)) {
      if (!is_external_link(open->url)) {
        pending->answer(format_reply(
            tl::unexpected(std::string("only http, https, mailto and tel links can be opened"))));
      } else {
        impl->open_external(open->url);
        pending->answer(format_reply(nlohmann::ordered_json(nullptr)));
      }
      return TRUE;
    }

    auto& invoke = std::get<InvokeMessage>(*message);
    Invocation invocation;
    invocation.name = invoke.command;
    invocation.args = std::move(invoke.args);
    invocation.unreadable_argument = std::move(invoke.unreadable_argument);
    invocation.reply = [impl, pending](Reply out) {
      auto reply_text = std::make_shared<std::string>(format_reply(out));
      impl->run_on_main([pending, reply_text] { pending->answer(*reply_text); });
    };
    const std::string label = e->config.label;
    invocation.open_channel = [impl, label](std::uint64_t id) -> std::shared_ptr<Channel> {
      struct PageChannel final : Channel {
        Impl* impl;
        std::string label;
        std::uint64_t id;
        PageChannel(Impl* i, std::string l, std::uint64_t c)
            : impl(i), label(std::move(l)), id(c) {}
        void send(const nlohmann::ordered_json& message) override {
          auto script = std::make_shared<std::string>(channel_delivery_script(id, message));
          impl->post([impl = impl, label = label, script] {
            if (WindowEntry* w = impl->find(label)) impl->evaluate(w, *script);
          });
        }
      };
      return std::make_shared<PageChannel>(impl, label, id);
    };

    const std::string name = invocation.name;
    bool handled = false;
    if (impl->invoke_handler) handled = impl->invoke_handler(std::move(invocation));
    if (!handled) {
      pending->answer(format_reply(tl::unexpected(fmt::format("command {} not found", name))));
    }
    return TRUE;
  }

  void open_windows() {
    if (windows_open) return;
    windows_open = true;
    create_context();
    load_icon();
    for (const auto& wc : config.windows) create_window(wc);
  }

  void evaluate(WindowEntry* w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

// --- Shell ---------------------------------------------------------------------------------

Shell::Shell(ShellConfig config) : impl_(std::make_unique<Impl>(*this, std::move(config))) {}

Shell::~Shell() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->shutting_down = true;
    if (impl_->idle_source != 0) g_source_remove(impl_->idle_source);
    impl_->idle_source = 0;
    dropped.swap(impl_->queue);
  }
  dropped.clear();
  for (auto& [label, e] : impl_->windows) {
    if (!e->destroyed) gtk_widget_destroy(e->window);
  }
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->icon) g_object_unref(impl_->icon);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

common::Result<std::unique_ptr<Shell>> Shell::create(ShellConfig config) {
  // Some GPU drivers give blank web views with the DMA-BUF renderer.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    return common::fail("failed to open a display: no graphical session is available");
  }
  auto shell = std::unique_ptr<Shell>(new Shell(std::move(config)));
  g_set_application_name(shell->impl_->config.product_name.c_str());
  return shell;
}

void Shell::set_invoke_handler(std::function<bool(Invocation)> handler) {
  impl_->invoke_handler = std::move(handler);
  if (!impl_->invoke_handler) return;
  for (auto& [label, e] : impl_->windows) {
    if (!e->destroyed && e->config.bridge) impl_->load_page(e.get());
  }
}

void Shell::open_windows(std::chrono::milliseconds map_limit) {
  Impl& impl = *impl_;
  impl.open_windows();
  // Wait until the X server shows what is declared visible, so that whatever start-up does
  // next happens behind a visible splash.
  auto all_mapped = [&impl] {
    for (auto& [label, e] : impl.windows) {
      if (!e->destroyed && e->config.visible && !gtk_widget_get_mapped(e->window)) return false;
    }
    return true;
  };
  const auto end = std::chrono::steady_clock::now() + map_limit;
  while (!all_mapped() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  gdk_display_flush(gdk_display_get_default());
}

void Shell::run_beside(const std::function<void()>& work) {
  struct Shared {
    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  std::thread worker([&work, shared] {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->done = true;
      shared->error = error;
    }
    g_main_context_wakeup(nullptr);
  });
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->done) break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  worker.join();
  if (shared->error) std::rethrow_exception(shared->error);
}

void Shell::set_window_event_handler(std::function<void(WindowEvent&)> handler) {
  impl_->window_event_handler = std::move(handler);
}

int Shell::run() {
  Impl& impl = *impl_;
  impl.open_windows();
  impl.loop = g_main_loop_new(nullptr, FALSE);
  if (!impl.exit_requested.load()) g_main_loop_run(impl.loop);
  // The loop has ended: the remaining windows go (the main window's destruction still reaches
  // the window-event handler), and nothing more is delivered to the page.
  std::vector<GtkWidget*> remaining;
  for (auto& [label, e] : impl.windows) {
    if (!e->destroyed) remaining.push_back(e->window);
  }
  for (GtkWidget* w : remaining) gtk_widget_destroy(w);
  {
    std::lock_guard lock(impl.queue_mutex);
    impl.shutting_down = true;
  }
  return impl.exit_code.load();
}

common::Status Shell::show_window(std::string_view label) {
  if (!has_window(label)) return common::failf("window {} not found", label);
  impl_->run_on_main([impl = impl_.get(), label = std::string(label)] {
    if (WindowEntry* w = impl->find(label)) gtk_widget_show(w->window);
  });
  return {};
}

common::Status Shell::focus_window(std::string_view label) {
  if (!has_window(label)) return common::failf("window {} not found", label);
  impl_->run_on_main([impl = impl_.get(), label = std::string(label)] {
    if (WindowEntry* w = impl->find(label)) {
      gtk_window_present(GTK_WINDOW(w->window));
      gtk_widget_grab_focus(GTK_WIDGET(w->view));
    }
  });
  return {};
}

common::Status Shell::close_window(std::string_view label) {
  if (!has_window(label)) return common::failf("window {} not found", label);
  impl_->run_on_main([impl = impl_.get(), label = std::string(label)] {
    if (WindowEntry* w = impl->find(label)) impl->request_close(w);
  });
  return {};
}

bool Shell::has_window(std::string_view label) const {
  std::lock_guard lock(impl_->labels_mutex);
  return impl_->live_labels.find(label) != impl_->live_labels.end();
}

bool Shell::ask(const MessageDialog& dialog) {
  if (!impl_->on_main_thread()) {
    shell_log()->error("a message dialog was requested off the main thread");
    return false;
  }
  WindowEntry* parent = impl_->find(kMainWindow);
  GtkWidget* box = gtk_message_dialog_new(
      parent && gtk_widget_get_visible(parent->window) ? GTK_WINDOW(parent->window) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
  gtk_window_set_role(GTK_WINDOW(box), "message-dialog");
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_dialog_add_button(GTK_DIALOG(box), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), dialog.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return response == GTK_RESPONSE_ACCEPT;
}

void Shell::exit(int code) {
  bool expected = false;
  if (!impl_->exit_requested.compare_exchange_strong(expected, true)) return;
  impl_->exit_code.store(code);
  impl_->run_on_main([impl = impl_.get()] {
    if (impl->loop) g_main_loop_quit(impl->loop);
  });
}

void Shell::emit(std::string_view event, const common::EventPayload& payload) {
  auto script = std::make_shared<std::string>(event_delivery_script(event, payload));
  impl_->post([impl = impl_.get(), script] {
    for (auto& [label, e] : impl->windows) {
      if (!e->destroyed && e->config.bridge) impl->evaluate(e.get(), *script);
    }
  });
}

// --- GLib log forwarding -------------------------------------------------------------------

namespace {

GLogWriterOutput write_glib_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                gpointer) {
  const char* domain = nullptr;
  const char* message = nullptr;
  for (gsize i = 0; i < n_fields; ++i) {
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
      domain = static_cast<const char*>(fields[i].value);
    } else if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) {
      message = static_cast<const char*>(fields[i].value);
    }
  }
  spdlog::level::level_enum our_level = spdlog::level::debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    our_level = spdlog::level::err;
  } else if (level & G_LOG_LEVEL_WARNING) {
    our_level = spdlog::level::warn;
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    our_level = spdlog::level::info;
  }
  window_log()->log(our_level, "[{}] {}", domain ? domain : "glib", message ? message : "");
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_glib_logs() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&write_glib_log, nullptr, nullptr); });
}

}  // namespace signalyard::shell
