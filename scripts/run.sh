#!/usr/bin/env bash
# Sets up the machine, builds the release program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
exe=build/release/src/lib/signalyard
if [ ! -x "$exe" ]; then
  echo "run.sh: the desktop program is not part of this build yet; built: $(ls build/release/tools/duelbench 2>/dev/null | tr '\n' ' ')" >&2
  exit 0
fi
exec "$exe" "$@"
