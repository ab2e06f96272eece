// Background tasks: one std::jthread per task (commands and long-running loops alike).
//
// A task receives a stop token; its sleeps and polls wait on that token (sleep_for below) so
// that stop and exit are prompt. shutdown() asks every task to stop and joins them with a
// deadline; a task that does not end in time is left behind (detached) and reported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace signalyard::common {

class TaskRuntime {
 public:
  using TaskFn = std::function<void(std::stop_token)>;

  TaskRuntime() = default;
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Shuts down with a deadline of five seconds when shutdown() was not called.
  ~TaskRuntime();

  // Starts `fn` on a thread of its own. An exception escaping `fn` is caught and logged; it
  // ends only that task. Returns false (and runs nothing) once shutdown has begun or when
  // the thread cannot be created.
  bool spawn(std::string name, TaskFn fn);

  // Requests stop on every task and waits until all have ended or `deadline` has passed.
  // Returns true when every task ended in time; the others are detached. Later spawns fail.
  bool shutdown(std::chrono::milliseconds deadline);

  // Tasks started and not yet ended.
  std::size_t active_count() const;

 private:
  struct Task {
    std::string name;
    std::jthread thread;
    bool done = false;
  };
  // Shared with the task threads, so that a task left behind by shutdown() never touches a
  // destroyed runtime.
  struct State {
    std::mutex mutex;
    std::condition_variable all_done;
    std::list<Task> tasks;
    std::size_t active = 0;
    bool shutting_down = false;
  };

  static void reap_finished_locked(State& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits `duration` or until `stop` is requested. Returns true when the full time passed,
// false when stopped.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration);

}  // namespace signalyard::common
