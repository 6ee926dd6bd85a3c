#!/usr/bin/env bash
# What a clean build of QIR Desktop costs, with the compiler cache switched off:
#   - CPU-seconds of the whole build (user + system of every compiler and linker run), and
#     per 1,000 non-blank lines of C++ (.cpp/.hpp under src/, tests/, bench/, native/);
#   - the 10 heaviest units (wall seconds each, from ninja's log);
#   - the rebuild time after touching one .cpp of a subsystem, and after touching a header
#     that most units include, at the same number of jobs (on a shared machine, every
#     processor would take others' turns).
# Usage: bench/build-cost.sh [jobs]   (default 2). Builds into a fresh folder under /tmp from
# this checkout; the machine must be set up (scripts/setup.sh) first. The build type is the
# one scripts/test.sh builds (Test); QIR_BUILD_TYPE=RelWithDebInfo measures the application's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-2}
type=${QIR_BUILD_TYPE:-Test}
build=$(mktemp -d /tmp/qir-build-cost.XXXXXX)
trap '[ -n "${QIR_KEEP_NINJA_LOG:-}" ] && cp "$build/.ninja_log" "$QIR_KEEP_NINJA_LOG"; rm -rf "$build"' EXIT
export CCACHE_DISABLE=1

lines=$(find "$top/src" "$top/tests" "$top/bench" "$top/native" -name '*.cpp' -o -name '*.hpp' | xargs cat | grep -cv '^[[:space:]]*$')

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
# The interface bundle is npm's work, not the compiler's: build it first, outside the count.
cmake --build "$build" --target qir_interface_assets >/dev/null

cpu_of() {  # runs the command; prints its children's user+system CPU-seconds
    local before after me=$BASHPID
    # The fields of this (sub)shell: its own and its waited-for children's user and system ticks.
    before=$(awk '{print $14+$15+$16+$17}' /proc/$me/stat)
    "$@" >/dev/null
    after=$(awk '{print $14+$15+$16+$17}' /proc/$me/stat)
    awk -v a="$after" -v b="$before" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", (a - b) / hz}'
}
start=$(date +%s.%N)
cpu=$(cpu_of cmake --build "$build" -j"$jobs")
wall=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN {print a - b}')

echo "lines of C++ (non-blank): $lines"
printf 'clean %s build, %s jobs, no compiler cache: %.0f s wall, %.0f CPU-s, %.1f CPU-s per 1,000 lines\n' \
    "$type" "$jobs" "$wall" "$cpu" "$(awk -v c="$cpu" -v l="$lines" 'BEGIN {print c * 1000 / l}')"
echo "heaviest units (wall s):"
awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ {printf "%8.1f  %s\n", ($2 - $1) / 1000, $4}' "$build/.ninja_log" | sort -rn | head -10

timed_rebuild() {  # touches a file, rebuilds, prints the wall seconds
    touch "$1"
    local t0; t0=$(date +%s.%N)
    cmake --build "$build" -j"$jobs" >/dev/null
    awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN {print a - b}'
}
one_cpp="$top/src/protection/app_lock.cpp"
common_header="$top/src/core/result.hpp"
printf 'rebuild after touching %s: %.1f s (%s jobs)\n' "${one_cpp#$top/}" "$(timed_rebuild "$one_cpp")" "$jobs"
printf 'rebuild after touching %s: %.1f s (%s jobs)\n' "${common_header#$top/}" "$(timed_rebuild "$common_header")" "$jobs"
