#!/usr/bin/env bash
# Start-up benchmark of the desktop program (release build): time from the process start to the
# page's mount, its first screen and its first visible frame, the PSS of the program with its
# WebKit helpers, and the gzip size of the page's entry script and of all its scripts.
#   scripts/bench-startup.sh [runs]
# Runs in its own D-Bus session and, without a display, on its own Xvfb (like the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
exe=${SIGNALYARD_BENCH_PROGRAM:-build/release/src/lib/signalyard}
if [ ! -x "$exe" ]; then
  bash scripts/build.sh release signalyard
fi
exec dbus-run-session -- bash scripts/with-test-services.sh \
  node bench/shell/startup.mjs "$(realpath "$exe")" "$runs" "$(realpath -m "$(dirname "$exe")/../../ui/dist")"
