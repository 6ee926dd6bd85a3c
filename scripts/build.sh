#!/usr/bin/env bash
# Sets up the machine (idempotent) and builds QIR Desktop: the application, optimised, into
# build/ by default; scripts/test.sh sets QIR_BUILD_DIR and QIR_BUILD_TYPE for its own build,
# and QIR_SETUP_DONE once it has set up the machine itself.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QIR_BUILD_DIR:-$top/build}
[ -n "${QIR_SETUP_DONE:-}" ] || "$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${QIR_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" -j"${QIR_JOBS:-$(nproc)}" "$@"
