// The main thread's work queue: work posted from any thread runs on the GTK main thread, in the
// order it was posted, from an idle source of the default main context.
//
//   MainQueue queue;  // made on the main thread
//   queue.post([view] { show(view); });           // from a worker: runs later, on the main thread
//   queue.run_on_main([&] { close_now(); });      // at once when already on the main thread
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace signalyard::shell {

class MainQueue {
 public:
  MainQueue() = default;  // REQUIRES: made on the main thread
  ~MainQueue() { discard(); }
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs `fn` on the main thread after everything posted before it.
  void post(std::function<void()> fn);
  // Runs `fn` at once on the main thread, or posts it from any other.
  void run_on_main(std::function<void()> fn);

  // Nothing posted runs any more; posts are still kept, so that what they hold is released
  // by discard() on the main thread.
  void stop();
  // stop(), then releases the posted work on the calling (main) thread.
  void discard();

 private:
  static gboolean drain(gpointer data);

  const std::thread::id main_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  guint idle_source_ = 0;                    // guarded by mutex_
  bool stopped_ = false;                     // guarded by mutex_
};

}  // namespace signalyard::shell
