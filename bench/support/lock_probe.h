// How long a workspace's write lock stays taken while a benchmark writes, as another writer of
// the workspace sees it: a thread with its own connection that takes the write lock again and
// again ("BEGIN IMMEDIATE", then "COMMIT" at once, changing nothing) and keeps the longest time
// it had to wait for it. That wait covers everything that holds the lock: the writer's
// transactions and the checkpoint after its commit.
//
//   bench::LockProbe probe(ws.paths);  // waiting from here on
//   write_the_pool();
//   const double longest_ms = probe.stop();
//
// The wait is measured in the busy handler's steps of at most 5 ms, and the probe's own turns
// hold the lock for microseconds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "storage/database.h"
#include "storage/storage_paths.h"
#include "support/bench_support.h"

namespace signalyard::bench {

class LockProbe {
 public:
  explicit LockProbe(const storage::StoragePaths& paths)
      : db_(must(storage::open_workspace_database(paths))),
        thread_([this](std::stop_token stop) { run(stop); }) {
    // Starts timing only once the probe holds its connection and has taken the lock once.
    while (!started_.load()) std::this_thread::yield();
  }
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;
  ~LockProbe() { stop(); }

  // Ends the probe and returns the longest wait in milliseconds. A wait past the busy time-out
  // counts as the time waited.
  double stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return longest_ms_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void run(std::stop_token stop) {
    bool first = true;
    while (!stop.stop_requested()) {
      const auto start = Clock::now();
      const bool taken = static_cast<bool>(db_.execute("BEGIN IMMEDIATE"));
      const double waited = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (taken) must(db_.execute("COMMIT"));
      if (first) {
        first = false;
        started_.store(true);
      } else {
        longest_ms_ = std::max(longest_ms_, waited);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  storage::Connection db_;
  std::atomic<bool> started_{false};
  double longest_ms_ = 0;  // written by the thread only, read after it is joined
  std::jthread thread_;    // last member: started once the others are made
};

}  // namespace signalyard::bench
