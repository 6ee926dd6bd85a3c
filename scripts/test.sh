#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, peer, window and browser tests).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
cd "$top/build"
ctest --output-on-failure -j"$(nproc)" "$@"
