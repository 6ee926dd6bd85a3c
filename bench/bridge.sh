#!/usr/bin/env bash
# The command bridge's figures: throughput and p50/p99 at 1, 8, 32 and 256 kept-alive
# connections side by side with a minimal Node.js `http` server doing the same work; latency
# and memory under a flood of idle connections, slow senders and event streams; memory after
# key-less 200 MB bodies; CPU of idle kept-alive connections. Loopback only; about 90 s.
# Usage: bench/bridge.sh [build folder] [seconds per throughput point]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tool="$build/bench/qir_bridge_load"
[[ -x "$tool" ]] || { echo "no $tool: build the target qir_bridge_load first" >&2; exit 2; }
node=$(command -v node) || { echo "node is needed for the comparison" >&2; exit 2; }
exec "$tool" "$build/qir-desktop" "$node" "$here/node_bridge_server.mjs" "${2:-5}"
