#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, peer, window and browser tests); QIR_JOBS caps the
# parallel jobs of the build and the tests (default: the processor count for the build, and for
# the tests twice that on up to four processors, since they mostly wait on a child, a browser or
# a socket). The tests run against their own build in build-test/ (the Test build type: see
# CMakeLists.txt); build/ keeps the optimised application that scripts/start.sh runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export QIR_BUILD_DIR=${QIR_BUILD_DIR:-$top/build-test} QIR_BUILD_TYPE=${QIR_BUILD_TYPE:-Test}
"$top/scripts/build.sh"
cd "$QIR_BUILD_DIR"
status=0
# Twice the processors only on a small machine: on a large one that many browser walks at once
# would hold more memory than the machine has.
cores=$(nproc)
test_jobs=$((cores <= 4 ? 2 * cores : cores))
ctest --output-on-failure -j"${QIR_JOBS:-$test_jobs}" "$@" || status=$?
# The reasons go last, where a reader of only the run's tail still sees them.
[ "$status" -eq 0 ] || node "$top/scripts/summarize-failures.mjs" Testing/Temporary || true
exit "$status"
