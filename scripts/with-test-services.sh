#!/usr/bin/env bash
# Runs a command with the services the tests use: an unlocked Secret Service keyring in the
# current D-Bus session and an X server (Xvfb) on a free display. Both end with the command.
# On a developer's machine a service that is not installed is left out (its tests skip); under
# CI=true it must come up, or this fails before any test runs.
set -euo pipefail
ci=false
case "${CI:-}" in "" | 0 | false) ;; *) ci=true ;; esac
# missing <what>: under CI the run ends here, naming what did not come up.
missing() {
  if [ "$ci" = true ]; then
    echo "with-test-services.sh: $1 (CI=true needs it)" >&2
    exit 1
  fi
  echo "with-test-services.sh: $1; the tests that need it skip" >&2
}
home=$(mktemp -d)
# Both services are waited for, so that they are gone (and their CPU time counted by a caller's
# time) when this ends.
cleanup() {
  local pid
  for pid in ${xvfb_pid:-} ${keyring_pid:-}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$home"
}
trap cleanup EXIT

# The keyring keeps its files under the test home, never the user's own.
export XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The daemon stays in the foreground so that its process id is ours to end: daemonised, it
# prints no id and outlives the session.
secret_service_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'
}
if command -v gnome-keyring-daemon >/dev/null; then
  printf 'test-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >/dev/null 2>&1 &
  keyring_pid=$!
  for _ in $(seq 100); do
    secret_service_up && break
    sleep 0.05
  done
  secret_service_up || missing "gnome-keyring-daemon started but no Secret Service came up"
else
  missing "no gnome-keyring-daemon on PATH: no Secret Service"
fi

if [ -n "${DISPLAY:-}" ]; then
  :  # the caller's own display
elif command -v Xvfb >/dev/null; then
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      # -noreset: without it the server resets whenever its last client leaves, and a test
      # program connecting in that moment gets "cannot open display".
      Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp -noreset >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":$n"
      for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      break
    fi
  done
  if [ -z "${DISPLAY:-}" ] || [ ! -e "/tmp/.X11-unix/X${DISPLAY#:}" ] ||
    ! kill -0 "$xvfb_pid" 2>/dev/null; then
    unset DISPLAY
    missing "Xvfb did not come up: no X display"
  fi
else
  missing "no Xvfb on PATH and DISPLAY is unset: no X display"
fi

"$@"
