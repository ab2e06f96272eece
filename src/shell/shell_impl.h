// The shell's inside, shared by its files: Shell::Impl and the window records.
//   main_queue.cpp   work posted to the main thread
//   page_bridge.cpp  the page's messages, their answers, events and channels
//   windows.cpp      the web context, windows and their views, automation
//   shell.cpp        the custom scheme, navigation, and Shell itself
// Everything here runs on the main thread unless a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/main_queue.h"
#include "shell/shell.h"

namespace signalyard::shell {

const std::shared_ptr<spdlog::logger>& shell_log();
const std::shared_ptr<spdlog::logger>& window_log();

// The address of an embedded document ("/index.html") in the custom scheme.
std::string uri_for(std::string_view path);

struct PageCall;

struct WindowEntry {
  Shell::Impl* impl = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool destroyed = false;
  bool automation_view = false;
  // Counts the documents the view committed; an answer to a call of an earlier document is
  // dropped.
  std::uint64_t document = 0;
};

struct Shell::Impl {
  Shell& self;
  ShellConfig config;
  AssetServer assets;
  std::string key = make_bridge_key();
  MainQueue queue;

  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GdkPixbuf* icon = nullptr;
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;

  mutable std::mutex labels_mutex;
  std::set<std::string, std::less<>> live_labels;  // guarded by labels_mutex; any thread

  mode_t user_mask = 022;  // the file mode mask the program started with

  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};
  bool automation_view_handed = false;
  bool windows_open = false;

  std::function<bool(Invocation)> invoke_handler;
  // Page calls that came before invoke_handler was set, oldest first.
  std::vector<Invocation> held_calls;
  std::function<void(WindowEvent&)> window_event_handler;

  Impl(Shell& s, ShellConfig c) : self(s), config(std::move(c)), assets(config.files) {}

  // windows.cpp
  void open_windows();
  void create_context();
  void load_icon();
  void create_window(const WindowConfig& wc);
  // A close request: the handler may hold it back; otherwise the window is destroyed.
  void request_close(WindowEntry* e);
  void deliver_window_event(WindowEvent& event);
  WindowEntry* find(std::string_view label);  // a live window, or null
  // Presents every visible top-level window; returns how many.
  int present_visible_windows(const std::string& startup_id);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  static gboolean on_web_process_terminated(WebKitWebView* view,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);

  // page_bridge.cpp
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  // Hands a page call to the dispatcher, or holds it until there is one.
  void dispatch(Invocation invocation);
  void answer(PageCall& call, std::string text);
  void evaluate(WindowEntry* w, const std::string& script);

  // shell.cpp
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  void open_external(const std::string& uri);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
};

}  // namespace signalyard::shell
