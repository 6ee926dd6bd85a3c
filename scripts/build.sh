#!/usr/bin/env bash
# Sets up the machine (idempotent) and builds QIR Desktop into build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE="${QIR_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$top/build" -j"$(nproc)" "$@"
