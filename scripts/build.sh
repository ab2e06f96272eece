#!/usr/bin/env bash
# Configures and builds one build type: scripts/build.sh release|asan|tsan [ninja targets...]
#   asan: Debug with AddressSanitizer and UndefinedBehaviorSanitizer (every test); -g1 keeps
#         the file and line of every frame in the reports but no variables (a quicker build;
#         a debugger session wants `cmake build/asan -DCMAKE_CXX_FLAGS_DEBUG=-g`)
#   tsan: ThreadSanitizer at -O0 -g1 without the desktop program or benchmarks (the tests that
#         run threads and need no display; tests/CMakeLists.txt says which)
# release is built with the system's GCC; asan and tsan with clang 19 (scripts/setup.sh installs
# it), which compiles them in 30-40 % less CPU time than GCC 12 did (tsan: GCC at -O1; clang at
# -O1 costs as much, at -O0 its tests still run as fast). Its sanitizers find llvm-symbolizer-19
# by themselves, so reports name files and lines.
# SIGNALYARD_WERROR=ON in the environment turns warnings into errors (the CI build).
# SIGNALYARD_TEST_UPDATE_PACKAGE in the environment is the update the update tests are offered
# (the package of `scripts/package.sh --version 1.0.10`; tests/fakes/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DSIGNALYARD_SANITIZE=ON "-DCMAKE_CXX_FLAGS_DEBUG=-g1"
              "-DCMAKE_C_FLAGS_DEBUG=-g1") ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1"
               -DSIGNALYARD_TSAN=ON -DSIGNALYARD_BUILD_GUI=OFF -DSIGNALYARD_BUILD_BENCH=OFF) ;;
  *) echo "build.sh: unknown build type '$kind' (release, asan or tsan)" >&2; exit 2 ;;
esac
dir="build/$kind"
if [ "$kind" != release ]; then
  if ! command -v clang++-19 >/dev/null; then
    echo "build.sh: clang++-19 not found (the $kind build needs it): run scripts/setup.sh" >&2
    exit 1
  fi
  flags+=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19)
  # A folder configured before the sanitizer builds moved to clang is configured anew: CMake
  # keeps the compiler it first found.
  if [ -f "$dir/CMakeCache.txt" ] &&
     ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-19$' "$dir/CMakeCache.txt"; then
    echo "build.sh: $dir was configured with another compiler; configuring it for clang++-19"
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles" "$dir/build.ninja"
  fi
fi
# Developer machines with ccache share compiled objects between checkouts (worktrees):
# paths are rewritten relative to the checkout, so identical sources hit the cache.
if command -v ccache >/dev/null; then
  launcher="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache"
  flags+=("-DCMAKE_C_COMPILER_LAUNCHER=$launcher" "-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher")
fi
settings=()
if [ -n "${SIGNALYARD_WERROR:-}" ]; then
  settings+=("-DSIGNALYARD_WERROR=$SIGNALYARD_WERROR")
fi
if [ -n "${SIGNALYARD_TEST_UPDATE_PACKAGE:-}" ]; then
  settings+=("-DSIGNALYARD_TEST_UPDATE_PACKAGE=$SIGNALYARD_TEST_UPDATE_PACKAGE")
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" "${settings[@]}"
elif [ ${#settings[@]} -gt 0 ]; then
  cmake "$dir" "${settings[@]}" >/dev/null
fi
cmake --build "$dir" -- "$@"
