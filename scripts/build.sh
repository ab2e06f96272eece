#!/usr/bin/env bash
# Configures and builds one build type: scripts/build.sh release|asan [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DSIGNALYARD_SANITIZE=ON) ;;
  *) echo "build.sh: unknown build type '$kind' (release or asan)" >&2; exit 2 ;;
esac
dir="build/$kind"
# Developer machines with ccache share compiled objects between checkouts (worktrees):
# paths are rewritten relative to the checkout, so identical sources hit the cache.
if command -v ccache >/dev/null; then
  launcher="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache"
  flags+=("-DCMAKE_C_COMPILER_LAUNCHER=$launcher" "-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher")
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}"
fi
cmake --build "$dir" -- "$@"
