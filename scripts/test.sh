#!/usr/bin/env bash
# Sets up the machine, builds everything with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh asan
# No cycle between libraries or source folders; includes follow the declared links.
python3 scripts/check-layers.py build/asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# The tests get their own D-Bus session (with an unlocked keyring) and X display.
exec dbus-run-session -- bash scripts/with-test-services.sh \
  ctest --test-dir build/asan --output-on-failure -j "$(nproc)" "$@"
