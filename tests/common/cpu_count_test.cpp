#include "common/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace signalyard::common {
namespace {

TEST(UsableCpuCount, CountsTheAffinityMaskNotTheMachine) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&mask)));

  // On a thread of its own limited to one CPU of the mask (as `taskset -c N` limits a process):
  // one, whatever the machine has.
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  unsigned limited = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) limited = usable_cpu_count();
  }).join();
  EXPECT_EQ(limited, 1u);
}

}  // namespace
}  // namespace signalyard::common
