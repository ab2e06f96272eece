// Runs a blocking call on a worker thread and waits for it only up to a deadline.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tl/expected.hpp>
#include <utility>

namespace signalyard::platform {

// Runs `work` on a detached thread and returns its result when it finishes within `timeout`.
// Otherwise calls `on_timeout` (which should make `work` give up soon) and returns an error
// text; the worker ends by itself later and its result is dropped. `work` must therefore own
// (or share) everything it touches.
template <class T>
tl::expected<T, std::string> call_with_deadline(std::function<T()> work,
                                                std::chrono::milliseconds timeout,
                                                const std::function<void()>& on_timeout = {}) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<T> result;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)]() mutable {
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(value);
      shared->error = error;
      shared->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(std::string("failed to start a worker thread: ") + e.what());
  }
  std::unique_lock lock(shared->mutex);
  const bool finished = shared->done_cv.wait_for(
      lock, timeout, [&] { return shared->result.has_value() || shared->error != nullptr; });
  if (!finished) {
    lock.unlock();
    if (on_timeout) on_timeout();
    return tl::unexpected(fmt::format("no answer within {} ms", timeout.count()));
  }
  if (shared->error) std::rethrow_exception(shared->error);
  return std::move(*shared->result);
}

}  // namespace signalyard::platform
