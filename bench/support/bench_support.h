// What the benchmark programs share: ending on a failed step with its error chain, and the
// median wall time of repeated runs.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace signalyard::bench {

// Prints "<program>: <what>" and ends the benchmark with status 2.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(2);
}

template <class T>
T must(common::Result<T> r) {
  if (!r) die(r.error().full_text());
  return std::move(*r);
}
inline void must(common::Status s) {
  if (!s) die(s.error().full_text());
}

// The median of `runs` timed calls of `once`, in milliseconds.
template <class F>
double median_ms(int runs, F&& once) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    once();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace signalyard::bench
