#!/usr/bin/env bash
# Makes sure the page can be built: Node.js 20.19 or newer on PATH, and ui/node_modules
# installed from the committed lock file (npm ci) when it is missing or older than the lock.
# Used by scripts/setup.sh and by the build before every page build. `--check` checks Node.js
# and npm only.
set -euo pipefail
ui_dir="$(cd "$(dirname "$0")/../ui" && pwd)"

if ! command -v node >/dev/null 2>&1; then
  echo "ui-deps.sh: Node.js 20.19 or newer is needed to build the page, but 'node' was not found on PATH" >&2
  echo "ui-deps.sh: (Debian 12's own nodejs package is 18, which is too old)" >&2
  exit 1
fi
version=$(node --version 2>/dev/null || true)
version=${version#v}
IFS=. read -r major minor _ <<<"$version"
if ! [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] ||
   [ "$major" -lt 20 ] || { [ "$major" -eq 20 ] && [ "$minor" -lt 19 ]; }; then
  echo "ui-deps.sh: Node.js 20.19 or newer is needed to build the page; found '${version:-unknown}' at $(command -v node)" >&2
  exit 1
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "ui-deps.sh: npm was not found next to Node.js ${version}" >&2
  exit 1
fi

[ "${1:-}" = "--check" ] && exit 0

modules="$ui_dir/node_modules"
lock="$ui_dir/package-lock.json"
# npm writes node_modules/.package-lock.json at the end of every install: its age is the age of
# the installed tree.
stale() { [ ! -f "$modules/.package-lock.json" ] || [ "$lock" -nt "$modules/.package-lock.json" ]; }
if stale; then
  # Two build trees may build the page at once: one installs, the other waits for it.
  exec 9>"$ui_dir/.ui-deps.lock"
  flock 9
  if stale; then
    echo "ui-deps.sh: installing the page's packages (npm ci)"
    (cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
