/*
 * Runs each task on its own thread and tracks it in a shared, mutex-guarded State. spawn adds an
 * entry and starts the thread, which marks the entry done and lowers the active count when its
 * function returns or throws. Finished entries are joined and erased by the next successful pass
 * through spawn or by shutdown, which waits for the count to reach zero.
 */
#include "common/task_runtime.h"

#include <exception>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace signalyard::common {
namespace {

const std::shared_ptr<spdlog::logger>& task_log() {
  static const auto log = logger("signalyard_lib::common::task_runtime");
  return log;
}

}  // namespace

TaskRuntime::~TaskRuntime() {
  bool started_shutdown;
  {
    // Scoped so that the lock is released before shutdown(), which takes the same non-recursive
    // mutex.
    std::lock_guard lock(state_->mutex);
    started_shutdown = state_->shutting_down;
  }
  if (!started_shutdown) shutdown(std::chrono::seconds(5));
}

void TaskRuntime::reap_finished_locked(State& state) {
  for (auto it = state.tasks.begin(); it != state.tasks.end();) {
    if (it->done && it->thread.joinable()) {
      // The task's function has returned; its thread ends right after, so this join is short.
      it->thread.join();
      it = state.tasks.erase(it);
    } else if (it->done) {
      // Done but not joinable means an earlier shutdown detached the thread, so there is nothing
      // to join.
      it = state.tasks.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskRuntime::spawn(std::string name, TaskFn fn) {
  std::lock_guard lock(state_->mutex);
  if (state_->shutting_down) return false;
  reap_finished_locked(*state_);
  // std::list keeps element addresses stable, so the pointer the thread holds stays valid while
  // other entries are added or erased.
  auto& task = state_->tasks.emplace_back();
  task.name = std::move(name);
  ++state_->active;
  try {
    // The new thread touches its entry only under the lock, which this call holds until the
    // thread object is stored in the entry.
    task.thread =
        std::jthread([state = state_, slot = &task, fn = std::move(fn)](std::stop_token stop) {
          try {
            fn(stop);
          } catch (const std::exception& e) {
            task_log()->error("task {} ended with an exception: {}", slot->name, e.what());
          } catch (...) {
            task_log()->error("task {} ended with an unknown exception", slot->name);
          }
          std::lock_guard done_lock(state->mutex);
          slot->done = true;
          if (--state->active == 0) state->all_done.notify_all();
        });
  } catch (const std::system_error& e) {
    // Logged before pop_back, because `task` refers to the entry being removed.
    task_log()->error("failed to start task {}: {}", task.name, e.what());
    state_->tasks.pop_back();
    --state_->active;
    return false;
  }
  return true;
}

bool TaskRuntime::shutdown(std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mutex);
  state_->shutting_down = true;
  for (auto& t : state_->tasks) t.thread.request_stop();
  // Waiting releases the lock, which ending tasks need to mark themselves done; with no active
  // task it returns at once.
  const bool all_ended =
      state_->all_done.wait_for(lock, deadline, [this] { return state_->active == 0; });
  if (!all_ended) {
    for (auto& t : state_->tasks) {
      if (!t.done && t.thread.joinable()) {
        task_log()->warn("task {} did not stop before the exit deadline", t.name);
        // Without the detach, destroying the std::jthread would join it and block past the
        // deadline.
        t.thread.detach();
      }
    }
  }
  reap_finished_locked(*state_);
  return all_ended;
}

// Tasks detached by shutdown still count here until their functions return.
std::size_t TaskRuntime::active_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

// Nothing notifies this local condition variable and the predicate stays false, so the wait ends
// just by timeout or stop request. A stop that arrives as the time runs out still gives false.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace signalyard::common
