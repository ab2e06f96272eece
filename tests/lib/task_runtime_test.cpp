/*
 * Tests the runtime that owns background tasks: spawn() starts one with a stop token, and
 * shutdown() asks all of them to stop and waits up to a deadline. Its result tells whether every
 * task ended in time. Tasks take part by waiting with sleep_for(), which a stop request
 * interrupts.
 */
#include "common/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace signalyard::common {
namespace {

using namespace std::chrono_literals;

TEST(TaskRuntimeTest, ShutdownStopsWaitingTasksAndJoinsThem) {
  TaskRuntime runtime;
  std::atomic<int> woke_early{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(runtime.spawn("sleeper", [&](std::stop_token stop) {
      // False means stopped, so the count reaches 4 only if all four one-hour sleeps were cut
      // short.
      if (!sleep_for(stop, 1h)) woke_early.fetch_add(1);
    }));
  }
  EXPECT_EQ(runtime.active_count(), 4u);
  EXPECT_TRUE(runtime.shutdown(30s));
  EXPECT_EQ(woke_early.load(), 4);
  EXPECT_EQ(runtime.active_count(), 0u);
  EXPECT_FALSE(runtime.spawn("late", [](std::stop_token) {}));
}

TEST(TaskRuntimeTest, ATaskThatIgnoresStopIsLeftBehindAfterTheDeadline) {
  // Declared outside the inner block because the task outlives the runtime and still uses them.
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    TaskRuntime runtime;
    ASSERT_TRUE(runtime.spawn("stubborn", [&](std::stop_token) {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      finished = true;
    }));
    EXPECT_FALSE(runtime.shutdown(50ms));
  }
  // The runtime is gone; the task it left behind still ends cleanly.
  release = true;
  for (int i = 0; i < 5000 && !finished.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished.load());
  // finished is set inside the task, so its thread gets a moment to leave the task and its wrapper
  // too.
  std::this_thread::sleep_for(20ms);
}

TEST(TaskRuntimeTest, AnExceptionEndsOnlyItsOwnTask) {
  TaskRuntime runtime;
  std::atomic<bool> other_ran{false};
  ASSERT_TRUE(runtime.spawn("thrower", [](std::stop_token) { throw std::runtime_error("x"); }));
  ASSERT_TRUE(runtime.spawn("other", [&](std::stop_token) { other_ran = true; }));
  EXPECT_TRUE(runtime.shutdown(30s));
  EXPECT_TRUE(other_ran.load());
}

TEST(TaskRuntimeTest, FinishedTasksAreReapedAsNewOnesStart) {
  TaskRuntime runtime;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(runtime.spawn("short", [](std::stop_token) {}));
  }
  for (int i = 0; i < 5000 && runtime.active_count() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runtime.active_count(), 0u);
  EXPECT_TRUE(runtime.shutdown(30s));
}

TEST(SleepForTest, ReturnsTrueWhenTheTimePassesAndFalseWhenStopped) {
  std::stop_source source;
  EXPECT_TRUE(sleep_for(source.get_token(), 1ms));
  source.request_stop();
  // The stop was requested beforehand, so this returns without waiting the hour.
  EXPECT_FALSE(sleep_for(source.get_token(), 1h));
}

}  // namespace
}  // namespace signalyard::common
