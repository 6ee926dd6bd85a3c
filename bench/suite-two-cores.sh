#!/usr/bin/env bash
# The README's test command as a contributor with a small machine meets it: a fresh clone, run
# on two processors (cores 0 and 1) with a busy process beside it on the same two, so that the
# suite has about one and a half processors to itself, the way it has beside another build.
# Prints the wall time of the whole command, the tests' own share (ctest's total), the load
# average before and after (other work on the machine shares the two processors too), and
# keeps ctest's per-test timings and log in the output folder.
# Usage: bench/suite-two-cores.sh [source] [output-folder]
#   source: a repository or worktree to clone (default: this checkout's committed HEAD).
# The compiler cache stays on, as it is on a contributor's second run and in CI; bench/build-cost.sh
# measures the compiler's work without it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source=${1:-$top}
out=${2:-$(mktemp -d /tmp/qir-suite-two-cores.XXXXXX)}
mkdir -p "$out"
clone=$(mktemp -d /tmp/qir-fresh.XXXXXX)
git clone -q "$source" "$clone"
taskset -c 0,1 sh -c 'while :; do :; done' &
load=$!
trap 'kill "$load" 2>/dev/null; rm -rf "$clone"' EXIT
trap 'exit 130' INT TERM

echo "commit: $(git -C "$clone" rev-parse --short HEAD)" | tee "$out/summary.txt"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/summary.txt"
start=$(date +%s)
status=0
(cd "$clone" && taskset -c 0,1 ./scripts/test.sh) >"$out/run.log" 2>&1 || status=$?
wall=$(( $(date +%s) - start ))
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/summary.txt"
cp "$clone/build-test/Testing/Temporary/CTestCostData.txt" "$clone/build-test/Testing/Temporary/LastTest.log" "$out/" 2>/dev/null || true
tests=$(grep -m1 -o 'Total Test time (real) = *[0-9.]* sec' "$out/run.log" | grep -o '[0-9.]*' | tail -1 || true)
result=$(grep -m1 -E 'tests passed, [0-9]+ tests failed out of' "$out/run.log" || true)
{
  echo "exit status: $status"
  echo "tests: ${result:-none}"
  printf 'wall: %d s (%.1f min); tests alone: %s s; set-up and build: %s s\n' "$wall" "$(awk -v w="$wall" 'BEGIN {print w / 60}')" \
    "${tests:-?}" "$(awk -v w="$wall" -v t="${tests:-0}" 'BEGIN {printf "%.0f", w - t}')"
} | tee -a "$out/summary.txt"
echo "output: $out"
exit "$status"
