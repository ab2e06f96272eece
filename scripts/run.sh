#!/usr/bin/env bash
# Sets up the machine, builds the release program (the program alone, not the tests and
# benchmarks) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release signalyard
exec build/release/src/lib/signalyard "$@"
