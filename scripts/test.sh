#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, peer, window and browser tests); QIR_JOBS caps the
# parallel jobs of the build and the tests (default: the processor count for the build, and for
# the tests twice that on up to four processors, since they mostly wait on a child, a browser or
# a socket). The tests run against their own build in build-test/ (the Test build type: see
# CMakeLists.txt); build/ keeps the optimised application that scripts/start.sh runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export QIR_BUILD_DIR=${QIR_BUILD_DIR:-$top/build-test} QIR_BUILD_TYPE=${QIR_BUILD_TYPE:-Test}
"$top/scripts/setup.sh" build
# The tests' oracles and peers are npm packages that the compiler does not need: they are
# installed while it works (mostly waiting on the network and the disk), in a process group of
# their own that ends with this script, their output kept in the build folder. No test starts
# before they are in place, and their failure fails the run. The group is killed outright when
# the script ends early: npm takes a first SIGTERM to roll its install back and goes on, and a
# half-done folder is harmless, since its stamp is written last and the next `npm ci` starts afresh.
mkdir -p "$QIR_BUILD_DIR"
peers_log=$QIR_BUILD_DIR/setup-peers.log
setsid "$top/scripts/setup.sh" peers >"$peers_log" 2>&1 &
peers=$!
trap 'kill -KILL -- -"$peers" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
QIR_SETUP_DONE=1 "$top/scripts/build.sh"
wait "$peers" || {
  status=$?
  tail -n 40 "$peers_log" >&2
  echo "setup: the tests' npm packages failed to install (exit $status; the whole output is in $peers_log)" >&2
  exit "$status"
}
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
