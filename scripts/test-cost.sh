#!/usr/bin/env bash
# Measures what the tests cost: scripts/test-cost.sh asan|tsan [ctest arguments...]
#   e.g. taskset -c 0,1 bash scripts/test-cost.sh asan -j2
# Runs an already built build's tests as the test command does (same sanitizer options, the
# test services) and prints the run's wall and CPU time: user + sys of everything it started,
# tests, their WebKit, chromium and node children (orphans too, scripts/rusage.py), Xvfb and the
# keyring. With TEST_COST_PER_TEST=1 every test program also runs under rusage.py and the
# tests are listed by CPU time, highest first: programs are wrapped through
# CMAKE_CROSSCOMPILING_EMULATOR, which ctest and GoogleTest's discovery use (the build is
# configured back without it at the end); tests whose command is not a built program
# (page.unit, page.browser) are timed by ctest alone. The wrapper's own start-up adds some
# CPU, so compare whole-run figures of runs without it.
# Writes build/<kind>/test-cost.tsv (wall, user, sys in seconds, exit status, command) and
# build/<kind>/test-cost.ctest.log.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/test-cost.sh asan|tsan [ctest arguments...]}
shift
dir="build/$kind"
[ -f "$dir/build.ninja" ] || { echo "test-cost.sh: $dir is not built" >&2; exit 2; }
log="$PWD/$dir/test-cost.tsv"
rusage="$PWD/scripts/rusage.py"
: >"$log"
if [ "${TEST_COST_PER_TEST:-0}" = 1 ]; then
  wrapper="$PWD/$dir/test-cost-wrapper.sh"
  printf '#!/bin/sh\nexec python3 "%s" -o "%s" "$@"\n' "$rusage" "$log" >"$wrapper"
  chmod +x "$wrapper"
  cmake "$dir" "-DCMAKE_CROSSCOMPILING_EMULATOR=$wrapper" >/dev/null
  restore() { cmake "$dir" -UCMAKE_CROSSCOMPILING_EMULATOR >/dev/null; }
  trap restore EXIT
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
echo "test-cost.sh: load before: $(cat /proc/loadavg)"
status=0
rm -f "$dir/test-cost.whole.tsv"
python3 "$rusage" -o "$dir/test-cost.whole.tsv" -l "whole run" \
  dbus-run-session -- bash scripts/with-test-services.sh \
  ctest --test-dir "$dir" --output-on-failure "$@" >"$dir/test-cost.ctest.log" 2>&1 ||
  status=$?
awk -F'\t' '{ printf "test-cost.sh: whole run: wall %s s, user %s s, sys %s s, CPU %.1f min\n", $1, $2, $3, ($2 + $3) / 60 }' \
  "$dir/test-cost.whole.tsv"
grep -E '^[0-9]+% tests passed|tests failed' "$dir/test-cost.ctest.log" || true
echo "test-cost.sh: load after: $(cat /proc/loadavg)"
python3 - "$log" "$dir/test-cost.ctest.log" <<'EOF'
import re, sys
rows = []
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    parts = line.rstrip("\n").split("\t", 4)
    if len(parts) < 5:
        continue
    wall, user, sys_, code, cmd = float(parts[0]), float(parts[1]), float(parts[2]), parts[3], parts[4]
    m = re.search(r"--gtest_filter=(\S+)", cmd)
    if m:
        name = m.group(1)
    elif "--gtest_list_tests" in cmd:
        name = "(discovery) " + cmd.split()[0].rsplit("/", 1)[-1]
    else:
        name = cmd.split()[0].rsplit("/", 1)[-1]
    rows.append((user + sys_, wall, name, code))
walls = {}
for line in open(sys.argv[2], encoding="utf-8", errors="replace"):
    m = re.search(r"Test\s+#\d+: (\S+) \.+.*?([0-9.]+) sec", line)
    if m:
        walls[m.group(1)] = float(m.group(2))
cpu = sum(r[0] for r in rows)
print(f"test-cost.sh: {len(rows)} wrapped processes, {cpu:.0f} CPU-s; "
      f"{len(walls)} tests, {sum(walls.values()):.0f} s of test wall time")
for name in sorted(n for n in walls if n.startswith("page.")):
    print(f"  {name}: wall {walls[name]:.1f} s (CPU not wrapped)")
if not rows:
    sys.exit(0)
print("  cpu_s  wall_s  test")
for cpu_s, wall, name, code in sorted(rows, reverse=True)[:40]:
    print(f"  {cpu_s:6.1f} {wall:7.1f}  {name}{'' if code == '0' else '  (exit ' + code + ')'}")
EOF
exit $status
