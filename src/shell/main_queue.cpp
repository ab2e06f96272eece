/*
 * Runs posted work in batches: a post schedules one GLib idle callback if none is pending, and
 * that callback takes the whole queue under the mutex.
 */
#include "shell/main_queue.h"

#include <utility>

namespace signalyard::shell {

void MainQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  if (idle_source_ == 0 && !stopped_) {
    idle_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
  }
}

void MainQueue::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

void MainQueue::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void MainQueue::discard() {
  // Declared outside the locked block, so captured objects are destroyed after the mutex is free.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (idle_source_ != 0) g_source_remove(idle_source_);
    idle_source_ = 0;
    dropped.swap(queue_);
  }
}

gboolean MainQueue::drain(gpointer data) {
  auto* queue = static_cast<MainQueue*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue->mutex_);
    batch.swap(queue->queue_);
    queue->idle_source_ = 0;
  }
  // Runs unlocked, so work may post again; idle_source_ is already 0, and that post schedules a
  // new drain.
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace signalyard::shell
