// The process-wide record of live run loops: the only way to start one, so that at most one
// loop drives a run. Each loop runs on a thread of its own with a stop token that the stop,
// restart and delete commands and the program's exit request.
//
//   if (!registry.start(run_id, [=](std::stop_token stop) { run_stage_loop(..., stop); }))
//     ...  // a loop of that run is still live
//   registry.request_stop(run_id);                    // wakes its sleeps and polls
//   registry.wait_until_ended(run_id, 10s);           // restart: the old loop first
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace signalyard::app_service::stage_runner {

class RunRegistry {
 public:
  using LoopFn = std::function<void(std::stop_token)>;

  RunRegistry() = default;
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;
  // Stops and joins every loop (see shutdown).
  ~RunRegistry();

  // Starts `fn` for the run on a thread of its own. False (nothing started) when a loop of
  // that run is still live, after shutdown, or when no thread can be made. An exception
  // escaping `fn` ends only that loop.
  bool start(const std::string& run_id, LoopFn fn);

  bool is_live(std::string_view run_id) const;

  // Asks the run's live loop to stop; no effect when there is none.
  void request_stop(std::string_view run_id);

  // Waits until the run has no live loop; false when `timeout` passed first.
  bool wait_until_ended(std::string_view run_id, std::chrono::milliseconds timeout) const;

  // Asks every loop to stop and waits up to `deadline` for all of them; true when all ended.
  // Loops still running then are detached. Later starts fail.
  bool shutdown(std::chrono::milliseconds deadline);

 private:
  struct Entry {
    std::stop_source stop;
    std::thread thread;
    bool done = false;
  };

  // Shared with the loop threads, so that a loop left behind by shutdown() never touches a
  // destroyed registry.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> live;
    std::vector<std::shared_ptr<Entry>> ended;  // finished, thread not yet joined
    bool shutting_down = false;
  };

  static void reap_locked(State& state);  // joins the threads of ended loops

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace signalyard::app_service::stage_runner
