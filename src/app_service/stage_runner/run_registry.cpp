/*
 * Runs each loop on a thread of its own and tracks it under one mutex: in `live` while it runs,
 * then in `ended` until its thread is joined. The loop's thread makes that move itself, whether
 * its function returned or threw, and wakes the waiters. The join is left to the next start or
 * shutdown, because a thread cannot join itself.
 */
#include "app_service/stage_runner/run_registry.h"

#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.h"

namespace signalyard::app_service::stage_runner {
namespace {

const std::shared_ptr<spdlog::logger>& runner_log() {
  static const auto logger = common::logger("signalyard_lib::app_service::stage_runner");
  return logger;
}

}  // namespace

RunRegistry::~RunRegistry() { shutdown(std::chrono::seconds(5)); }

bool RunRegistry::start(const std::string& run_id, LoopFn fn) {
  State& s = *state_;
  // The lock is held until the entry is in `live`, so a loop that returns at once waits for it and
  // cannot look for its entry too early.
  std::lock_guard lock(s.mutex);
  reap_locked(s);
  if (s.shutting_down || s.live.count(run_id) > 0) return false;
  auto entry = std::make_shared<Entry>();
  std::stop_token token = entry->stop.get_token();
  try {
    entry->thread = std::thread([state = state_, run_id, entry, token, fn = std::move(fn)]() {
      try {
        fn(token);
      } catch (const std::exception& e) {
        runner_log()->error("[sim] run loop {} ended with an exception: {}", run_id, e.what());
      } catch (...) {
        runner_log()->error("[sim] run loop {} ended with an unknown exception", run_id);
      }
      std::lock_guard done_lock(state->mutex);
      entry->done = true;
      auto it = state->live.find(run_id);
      if (it != state->live.end() && it->second == entry) state->live.erase(it);
      state->ended.push_back(entry);
      state->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    runner_log()->error("[sim] failed to start the loop of run {}: {}", run_id, e.what());
    return false;
  }
  s.live.emplace(run_id, std::move(entry));
  return true;
}

bool RunRegistry::is_live(std::string_view run_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->live.find(run_id) != state_->live.end();
}

void RunRegistry::request_stop(std::string_view run_id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->live.find(run_id);
  // Stop callbacks run inside request_stop, here with the mutex held, so such a callback must not
  // call the registry.
  if (it != state_->live.end()) it->second->stop.request_stop();
}

bool RunRegistry::wait_until_ended(std::string_view run_id,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before the first wait, so a run without a live loop gives true at
  // once.
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->live.find(run_id) == state_->live.end(); });
}

bool RunRegistry::shutdown(std::chrono::milliseconds deadline) {
  State& s = *state_;
  std::vector<std::shared_ptr<Entry>> left;
  bool ended = false;
  {
    std::unique_lock lock(s.mutex);
    // Set under the lock that start() checks it under, so no loop can enter `live` after the stop
    // requests below.
    s.shutting_down = true;
    for (auto& [id, entry] : s.live) entry->stop.request_stop();
    ended = s.changed.wait_for(lock, deadline, [&] { return s.live.empty(); });
    reap_locked(s);
    for (auto& [id, entry] : s.live) left.push_back(entry);
  }
  for (auto& entry : left) {
    runner_log()->warn("[app-exit] a run loop did not end in time; leaving it behind");
    // A second shutdown, such as the destructor's, can meet a thread the first one detached;
    // detaching it again would throw.
    if (entry->thread.joinable()) entry->thread.detach();
  }
  return ended;
}

void RunRegistry::reap_locked(State& state) {
  // An ended loop marks itself under this lock as its last act, so the join is short.
  for (auto& entry : state.ended) {
    if (!entry->thread.joinable()) continue;
    if (entry->thread.get_id() == std::this_thread::get_id()) {
      entry->thread.detach();
    } else {
      entry->thread.join();
    }
  }
  state.ended.clear();
}

}  // namespace signalyard::app_service::stage_runner
