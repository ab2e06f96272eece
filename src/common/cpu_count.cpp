#include "common/cpu_count.h"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace signalyard::common {

unsigned usable_cpu_count() {
  // A mask of CPU_SETSIZE CPUs first; larger masks for machines with more CPUs than that
  // (sched_getaffinity fails with EINVAL when the mask is too small for the kernel's).
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const bool read = sched_getaffinity(0, size, set) == 0;
    const int count = read ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (read) return count > 0 ? static_cast<unsigned>(count) : 1u;
    if (errno != EINVAL) break;
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? all : 1u;
}

}  // namespace signalyard::common
