// How many CPUs this process may run on: the CPUs of its affinity mask (taskset, a cgroup's
// cpuset), which std::thread::hardware_concurrency() ignores, so that a process limited to two
// CPUs still sized its thread pools for every CPU of the machine.
//
//   const unsigned threads = std::clamp(common::usable_cpu_count(), 1u, kMaxThreads);
#pragma once

namespace signalyard::common {

// The number of CPUs in the calling thread's affinity mask (a new thread inherits its
// creator's); hardware_concurrency() when the mask cannot be read; never 0.
unsigned usable_cpu_count();

}  // namespace signalyard::common
