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
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}"
fi
cmake --build "$dir" -- "$@"
