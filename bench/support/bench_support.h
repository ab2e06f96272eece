// What the benchmark programs share: ending on a failed step with its error chain, the median
// wall time of repeated runs, and the smoke-test switch.
//
// The test command runs every benchmark once as a smoke test with SIGNALYARD_BENCH_SMOKE=1
// (bench/CMakeLists.txt): sizes chosen through sized() shrink to their tiny form, median_ms()
// times one run, workspaces are made without a key derivation (bench_workspace.h), and
// exit_status() reports success whatever the figures, so that only a broken benchmark fails.
// Figures printed then say nothing about speed.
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

// True in the test command's smoke run.
inline bool smoke_run() {
  const char* smoke = std::getenv("SIGNALYARD_BENCH_SMOKE");
  return smoke != nullptr && *smoke != '\0' && std::string(smoke) != "0";
}

// `full` for a measurement, `tiny` in the smoke run.
template <class T>
T sized(T full, T tiny) {
  return smoke_run() ? tiny : full;
}

// The process's exit status for a benchmark whose figures did or did not meet their targets:
// the smoke run asserts no timing.
inline int exit_status(bool targets_met) { return targets_met || smoke_run() ? 0 : 1; }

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

// The median of `runs` timed calls of `once`, in milliseconds (one call in the smoke run).
template <class F>
double median_ms(int runs, F&& once) {
  using Clock = std::chrono::steady_clock;
  if (smoke_run()) runs = 1;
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
