/*
 * Starts GTK, runs the main loop, answers requests for embedded page files and decides where a
 * page may navigate. Shell::create comes first, then open_windows or run makes the windows, and
 * run blocks until an exit is asked for. Calls meant for other threads check live_labels under its
 * mutex or use the exit atomics, then pass the GTK work to the main queue in lambdas that hold a
 * raw Impl pointer. Because of that pointer, the destructor discards the queue before it takes
 * anything down.
 */
#include "shell/shell.h"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell_impl.h"

namespace signalyard::shell {

const std::shared_ptr<spdlog::logger>& shell_log() {
  static const auto log = common::logger("signalyard_lib::shell");
  return log;
}

const std::shared_ptr<spdlog::logger>& window_log() {
  static const auto log = common::logger(common::log_targets::kWindowing);
  return log;
}

// Nothing is escaped and no slash is added, so the path must bring its own leading one, as
// "/index.html" does.
std::string uri_for(std::string_view path) { return fmt::format("{}{}", kOrigin, path); }

// --- custom scheme -------------------------------------------------------------------------

void Shell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const AssetResponse answer = impl->assets.serve(uri ? uri : "");
  // The null destroy function makes the stream borrow these bytes without copying or freeing them,
  // so they must stay in place until WebKit has read them.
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

// --- navigation ----------------------------------------------------------------------------

void Shell::Impl::open_external(const std::string& uri) {
  GError* error = nullptr;
  // The handler starts here, on the main thread, with the user's own file mode.
  const mode_t ours = ::umask(user_mask);
  // The mask belongs to the whole process, so it is put back straight after the launch, before the
  // result is looked at.
  const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  ::umask(ours);
  if (!launched) {
    // The address may carry a token: name only its scheme.
    shell_log()->warn("[opener] no system handler opened the {} link: {}",
                      uri.substr(0, uri.find(':')), error ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

// TRUE tells WebKit that the decision was made here. FALSE leaves it to WebKit's default, which is
// what response decisions get.
gboolean Shell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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
  // An allowed target that asks for a new window does not pass this test: it is ignored below
  // without a log line and opens nothing. An External target goes to the system's handler for
  // either type.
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

GtkWidget* Shell::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no window of the page's own making
}

// --- Shell ---------------------------------------------------------------------------------

Shell::Shell(ShellConfig config) : impl_(std::make_unique<Impl>(*this, std::move(config))) {}

// Destroying a window runs on_destroy, which reads its entry and Impl and may call the
// window-event handler, so it must happen while impl_ is whole. on_destroy marks the entry but
// leaves the map alone, which keeps this loop valid.
Shell::~Shell() {
  impl_->queue.discard();
  for (auto& [label, e] : impl_->windows) {
    if (!e->destroyed) gtk_widget_destroy(e->window);
  }
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->icon) g_object_unref(impl_->icon);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

// The zero given to setenv keeps a value that is already in the environment. The variable and the
// mask are both set before GTK starts, so that processes started later inherit them.
common::Result<std::unique_ptr<Shell>> Shell::create(ShellConfig config) {
  // Some GPU drivers give blank web views with the DMA-BUF renderer.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // WebKit's page and network processes write the page's local storage (the signed-in user's
  // records), the HSTS store and the caches with the file mode they inherit, and they start
  // from here: from now on everything the program writes is its user's alone (0600 files in
  // 0700 folders). Programs the opener starts get the user's own mode back.
  const mode_t user_mask = ::umask(077);
  if (!gtk_init_check(nullptr, nullptr)) {
    return common::fail("failed to open a display: no graphical session is available");
  }
  auto shell = std::unique_ptr<Shell>(new Shell(std::move(config)));
  shell->impl_->user_mask = user_mask;
  g_set_application_name(shell->impl_->config.product_name.c_str());
  return shell;
}

// The handler is stored first so that dispatch finds it. std::exchange empties held_calls before
// the loop, so the vector being walked cannot change under it. An empty handler leaves the held
// calls waiting.
void Shell::set_invoke_handler(std::function<bool(Invocation)> handler) {
  impl_->invoke_handler = std::move(handler);
  if (!impl_->invoke_handler) return;
  for (Invocation& call : std::exchange(impl_->held_calls, {})) impl_->dispatch(std::move(call));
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
    // This iteration does not block, since a blocking one could sleep past the limit when no event
    // comes; the short sleep keeps the loop from spinning. Reaching the limit is not an error.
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
  // The worker can use `work` by reference because this function joins it before returning.
  // Exceptions are caught inside the thread, as one that left it would end the program.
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
    // If the main thread has read done as false but is not blocking yet, GLib makes its next
    // iteration return at once, so this wake-up is not lost.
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
  // An exit asked for before the loop existed had nothing to quit and left only its flag. Without
  // this check the loop would start and that request would be forgotten.
  if (!impl.exit_requested.load()) g_main_loop_run(impl.loop);
  // The loop has ended: the remaining windows go (the main window's destruction still reaches
  // the window-event handler), and nothing more is delivered to the page.
  std::vector<GtkWidget*> remaining;
  for (auto& [label, e] : impl.windows) {
    if (!e->destroyed) remaining.push_back(e->window);
  }
  for (GtkWidget* w : remaining) gtk_widget_destroy(w);
  impl.queue.stop();
  // The first exit code stands: after exit(3), destroying the last window calls exit(0), which
  // finds the flag already set, so 3 is returned.
  return impl.exit_code.load();
}

void Shell::present_windows(std::string startup_id, std::function<void(int shown)> done) {
  impl_->queue.post([impl = impl_.get(), id = std::move(startup_id), done = std::move(done)] {
    const int shown = impl->present_visible_windows(id);
    if (done) done(shown);
  });
}

common::Status Shell::show_window(std::string_view label) {
  // Checking here gives the caller an error at once. The main thread looks the label up again
  // because the window may be destroyed in between; then nothing is shown, though the status is
  // still a success. The lambda copies the label because the caller's view may not live long
  // enough.
  if (!has_window(label)) return common::failf("window {} not found", label);
  impl_->queue.run_on_main([impl = impl_.get(), label = std::string(label)] {
    if (WindowEntry* w = impl->find(label)) gtk_widget_show(w->window);
  });
  return {};
}

common::Status Shell::focus_window(std::string_view label) {
  if (!has_window(label)) return common::failf("window {} not found", label);
  impl_->queue.run_on_main([impl = impl_.get(), label = std::string(label)] {
    if (WindowEntry* w = impl->find(label)) {
      gtk_window_present(GTK_WINDOW(w->window));
      gtk_widget_grab_focus(GTK_WIDGET(w->view));
    }
  });
  return {};
}

common::Status Shell::close_window(std::string_view label) {
  if (!has_window(label)) return common::failf("window {} not found", label);
  impl_->queue.run_on_main([impl = impl_.get(), label = std::string(label)] {
    // The handler may still hold the close back, so a success means that the request was passed
    // on, not that the window is gone.
    if (WindowEntry* w = impl->find(label)) impl->request_close(w);
  });
  return {};
}

bool Shell::has_window(std::string_view label) const {
  // The windows map belongs to the main thread; this guarded set of labels is what other threads
  // may read.
  std::lock_guard lock(impl_->labels_mutex);
  return impl_->live_labels.find(label) != impl_->live_labels.end();
}

bool Shell::ask(const MessageDialog& dialog) {
  if (!impl_->queue.on_main_thread()) {
    shell_log()->error("a message dialog was requested off the main thread");
    return false;
  }
  WindowEntry* parent = impl_->find(kMainWindow);
  // A hidden main window is not used as the parent. Passing the text through "%s" keeps a percent
  // sign in it from being read as a format.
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
  // gtk_dialog_run turns a nested main loop, so other events and callbacks run before it returns.
  // Closing the dialog without choosing a button counts as a no.
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return response == GTK_RESPONSE_ACCEPT;
}

void Shell::exit(int code) {
  bool expected = false;
  if (!impl_->exit_requested.compare_exchange_strong(expected, true)) return;
  impl_->exit_code.store(code);
  impl_->queue.run_on_main([impl = impl_.get()] {
    if (impl->loop) g_main_loop_quit(impl->loop);
  });
}

void Shell::emit(std::string_view event, const common::EventPayload& payload) {
  // The script is built once, on the calling thread, so the payload need not outlive the call and
  // the windows share one text.
  auto script = std::make_shared<std::string>(event_delivery_script(event, payload));
  impl_->queue.post([impl = impl_.get(), script] {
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
    // GLib marks a null-terminated string with a negative length; a value with any other length
    // may be raw bytes, so it is not read as text.
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
      domain = static_cast<const char*>(fields[i].value);
    } else if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) {
      message = static_cast<const char*>(fields[i].value);
    }
  }
  // The level is a set of flags, so it is tested with masks, gravest first. What matches none of
  // them stays at debug.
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
  // GLib lets a process set its writer function only once, so later calls must not reach it.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&write_glib_log, nullptr, nullptr); });
}

}  // namespace signalyard::shell
