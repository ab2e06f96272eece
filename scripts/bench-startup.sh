#!/usr/bin/env bash
# Start-up benchmark of the desktop program (release build) against a bare WebKitGTK window on
# an empty page measured in the same run: time from the process start to the page's mount (with
# its split into shell, key flow, page load and Vue mount) against the bare window's empty page,
# the private memory (USS) and PSS of both process trees, and the gzip size of the page's first
# script. Prints min/median/max and whether the targets are met.
#   scripts/bench-startup.sh [--floor] [runs]      (default 3)
# --floor also measures, in the bare window, what the stack costs before the page's own code
# (bench/shell/floor: Chinese text, Vue with one line, that with an Element Plus input and
# button, and the page held at its start-up check screen), each against the empty page.
# Runs in its own D-Bus session and, without a display, on its own Xvfb (like the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
floor=()
if [ "${1:-}" = --floor ]; then
  shift
  floor=(build/release/bench/shell/floor)
  node bench/shell/floor/build.mjs "${floor[0]}"
  floor=("$(realpath "${floor[0]}")")
fi
runs=${1:-3}
exe=${SIGNALYARD_BENCH_PROGRAM:-build/release/src/lib/signalyard}
bare=${SIGNALYARD_BENCH_BARE_WINDOW:-build/release/bench/shell/bare_window}
targets=()
[ -x "$exe" ] || targets+=(signalyard)
[ -x "$bare" ] || targets+=(bare_window)
if [ ${#targets[@]} -gt 0 ]; then
  bash scripts/build.sh release "${targets[@]}"
fi
exec dbus-run-session -- bash scripts/with-test-services.sh \
  node bench/shell/startup.mjs "$(realpath "$exe")" "$runs" \
  "$(realpath -m "$(dirname "$exe")/../../ui/dist")" "$(realpath "$bare")" "${floor[@]}"
