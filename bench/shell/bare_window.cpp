// The floor of the start-up benchmark: a bare GTK window with one WebKitGTK web view on an
// empty page, set up as the program sets up its own (same environment switch, a web context of
// its own, the main window's size). It prints "loaded <epoch ms>" once the empty page has
// finished loading and then keeps running until it is killed, so that the benchmark can read
// the memory of its process tree. Given an address, it loads that instead: what a page (the
// page's build served over HTTP, or a copy of its document without scripts) costs in a bare
// web view.
//
//   ./build/release/bench/shell/bare_window [uri]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::printf("loaded %.3f\n", std::chrono::duration<double, std::milli>(now).count());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bare_window: no display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1600, 1040);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  if (argc > 1) {
    webkit_web_view_load_uri(view, argv[1]);
  } else {
    webkit_web_view_load_html(view, "<!doctype html><html><body></body></html>", "about:blank");
  }
  gtk_main();
  g_object_unref(context);
  return 0;
}
