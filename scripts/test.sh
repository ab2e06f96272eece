#!/usr/bin/env bash
# Sets up the machine, checks the format and the layering, builds with warnings as errors and
# runs the tests twice over: all of them under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the ones that run threads and need no display under ThreadSanitizer. Arguments go to both
# ctest runs (e.g. -R Dispatcher). Before them, what users run: the release program (GCC), its
# package checked with lintian and desktop-file-validate, installed, started and purged
# (scripts/test-package.sh; it skips without root outside CI), and the same program packed as
# version 1.0.10, the update the update tests are offered.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase line gives the wall time so far and the CPU time of the finished commands so far.
cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "user %.0f s, sys %.0f s", $16 / hz, $17 / hz }' \
    "/proc/$$/stat"
}
phase() { echo "test.sh: $1 done after ${SECONDS} s ($(cpu))"; }
bash scripts/setup.sh
# The test services come up once before the builds: under CI a missing one ends the run here,
# not after the builds; elsewhere it is named along with the tests that will skip.
dbus-run-session -- bash scripts/with-test-services.sh true
phase setup
bash scripts/check-format.sh
export SIGNALYARD_WERROR=ON
package=$(bash scripts/package.sh --check)
SIGNALYARD_TEST_UPDATE_PACKAGE=$(bash scripts/package.sh --version 1.0.10)
export SIGNALYARD_TEST_UPDATE_PACKAGE
phase "release build and package"
dbus-run-session -- bash scripts/with-test-services.sh bash scripts/test-package.sh "$package"
phase "package install and start"
bash scripts/build.sh asan
phase "asan build"
# No cycle between libraries or source folders; includes follow the declared links.
python3 scripts/check-layers.py build/asan
bash scripts/build.sh tsan
phase "tsan build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# Reports in libraries built without ThreadSanitizer are listed in tsan.supp with the reason.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
# The tests get their own D-Bus session (with an unlocked keyring) and X display.
export SECONDS
exec dbus-run-session -- bash scripts/with-test-services.sh bash -c '
  jobs=$(nproc)
  status=0
  ctest --test-dir build/asan --output-on-failure -j "$jobs" "$@" || status=1
  cpu() { awk -v hz="$(getconf CLK_TCK)" "{ printf \"user %.0f s, sys %.0f s\", \$16 / hz, \$17 / hz }" "/proc/$$/stat"; }
  echo "test.sh: asan tests done after ${SECONDS} s (tests only: $(cpu))"
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" "$@" || status=1
  echo "test.sh: tsan tests done after ${SECONDS} s (tests only: $(cpu))"
  exit $status' run-tests "$@"
