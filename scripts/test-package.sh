#!/usr/bin/env bash
# Installs the package as a user would and starts what it installed:
#   scripts/test-package.sh PACKAGE        (under scripts/with-test-services.sh: X and keyring)
# `apt-get install ./PACKAGE`; the program, its desktop entry and its icons in place; the
# installed /usr/bin/signalyard started and, through its menu entry, `gtk-launch
# com.norvath.signalyard`: each time the splash, then the main window (the page has asked for
# its first screen), whose WM_CLASS is the entry's StartupWMClass; then closed. Then
# `apt-get purge`: no file of the package is left, and the user's data folder is kept.
# Needs root (it installs a package). Without root, a display, or with signalyard already
# installed (it would be replaced and purged), it skips and says why; under CI=true it fails.
set -euo pipefail
package=${1:?usage: scripts/test-package.sh PACKAGE}
ci=false
case "${CI:-}" in "" | 0 | false) ;; *) ci=true ;; esac
say() { echo "test-package.sh: $*"; }
skip() {
  if [ "$ci" = true ]; then
    echo "test-package.sh: cannot test the package under CI=true: $1" >&2
    exit 1
  fi
  say "skipped: $1"
  exit 0
}
fail() { echo "test-package.sh: FAILED: $*" >&2; exit 1; }

[ -f "$package" ] || fail "no package at $package"
package=$(realpath "$package")
[ "$(id -u)" -eq 0 ] ||
  skip "installing a package needs root, and this runs as $(id -un)"
[ -n "${DISPLAY:-}" ] || skip "no X display (run it under scripts/with-test-services.sh)"
for tool in xwininfo xprop gtk-launch; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup.sh installs it)"
done
if dpkg-query -W -f='${Status}' signalyard 2>/dev/null | grep -q 'ok installed'; then
  skip "signalyard is already installed here; the test would replace and purge it"
fi

export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)
installed=false
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ "$installed" = true ]; then apt-get purge -y -q signalyard >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

say "installing $(basename "$package")"
apt-get install -y -q --no-install-recommends "$package" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install $package failed"; }
installed=true
mapfile -t files < <(dpkg-query -L signalyard | while read -r f; do
                       if [ -f "$f" ] || [ -L "$f" ]; then echo "$f"; fi
                     done)
entry=/usr/share/applications/com.norvath.signalyard.desktop
for f in /usr/bin/signalyard "$entry" /usr/share/doc/signalyard/copyright \
         /usr/share/icons/hicolor/{32x32,128x128,256x256}/apps/com.norvath.signalyard.png; do
  printf '%s\n' "${files[@]}" | grep -qx "$f" || fail "the package did not install $f"
done
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")

# A user of its own: folders in the work folder; the servers it may reach refuse at once.
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
export XDG_STATE_HOME="$work/home/.local/state" XDG_CACHE_HOME="$work/home/.cache"
export XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"
export SIGNALYARD_BRAIN_API_URL=http://127.0.0.1:9 SIGNALYARD_BRAIN_WEB_ORIGIN=http://127.0.0.1:9
export SIGNALYARD_UPDATE_API_URL=http://127.0.0.1:9/api/app
data="$XDG_DATA_HOME/com.norvath.signalyard"

# The program's top-level windows with a role ("splashscreen", "main"), and whether one shows.
window_of_role() {
  local id
  for id in $(xwininfo -root -children 2>/dev/null | awk '/^ +0x/ { print $1 }'); do
    if xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q "= \"$1\"$"; then
      echo "$id"
      return 0
    fi
  done
  return 1
}
viewable() {
  local id
  id=$(window_of_role "$1") || return 1
  xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'
}
# Waits for the splash, then for the main window with the splash gone; checks its WM_CLASS.
# $1 names the start, $2 the process id.
await_main_window() {
  local how=$1 pid=$2 splash=false i
  for i in $(seq 1800); do
    kill -0 "$pid" 2>/dev/null || fail "$how: the program ended before its main window showed"
    if viewable splashscreen; then splash=true; fi
    if viewable main && ! viewable splashscreen; then break; fi
    [ "$i" -lt 1800 ] || fail "$how: no main window within 90 s"
    sleep 0.05
  done
  [ "$splash" = true ] || fail "$how: the main window showed without the splash before it"
  local class
  class=$(xprop -id "$(window_of_role main)" WM_CLASS)
  grep -q "\"$wm_class\"" <<<"$class" ||
    fail "$how: the window's $class does not hold the entry's StartupWMClass $wm_class"
  say "$how: the splash, then the main window ($class)"
}
close_program() {
  local pid=$1 i
  kill "$pid"
  for i in $(seq 300); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  fail "the program did not end within 30 s of SIGTERM"
}

/usr/bin/signalyard >"$work/direct.log" 2>&1 &
pid=$!
pids+=("$pid")
await_main_window "/usr/bin/signalyard" "$pid"
close_program "$pid"
wait "$pid" 2>/dev/null || true

# From the menu: the process gtk-launch starts is found by a mark in its environment.
mark="launch-$$-$RANDOM"
SIGNALYARD_PACKAGE_TEST_MARK=$mark gtk-launch com.norvath.signalyard >"$work/launch.log" 2>&1 ||
  { cat "$work/launch.log" >&2; fail "gtk-launch com.norvath.signalyard failed"; }
launched=""
for _ in $(seq 200); do
  for p in $(pgrep -x signalyard || true); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = /usr/bin/signalyard ] || continue
    if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null |
       grep -qx "SIGNALYARD_PACKAGE_TEST_MARK=$mark"; then
      launched=$p
    fi
  done
  [ -n "$launched" ] && break
  sleep 0.05
done
[ -n "$launched" ] || fail "gtk-launch started no /usr/bin/signalyard"
pids+=("$launched")
await_main_window "gtk-launch com.norvath.signalyard" "$launched"
close_program "$launched"

[ -d "$data" ] && [ -n "$(ls -A "$data")" ] || fail "the program wrote nothing into $data"
before=$(cd "$data" && find . | sort)

apt-get purge -y -q signalyard >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "apt-get purge signalyard failed"; }
installed=false
if dpkg-query -W -f='${Status}' signalyard 2>/dev/null | grep -q 'installed'; then
  fail "signalyard is still known to dpkg after the purge"
fi
for f in "${files[@]}"; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "the purge left $f"
done
[ "$(cd "$data" && find . | sort)" = "$before" ] || fail "the purge changed the user's data in $data"
say "purged: none of its ${#files[@]} files left; the user's data folder kept"
