#!/usr/bin/env bash
# The local MCP gateway's figures: `ping` round trips per second (one request per connection,
# as the gateway serves them) at 1 and 32 concurrent clients, side by side with a minimal
# Node.js `http` server sending the same bytes, and the ratios. Loopback only; about 40 s.
# Usage: bench/gateway.sh [build folder] [seconds per point]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tool="$build/bench/qir_gateway_load"
[[ -x "$tool" ]] || { echo "no $tool: build the target qir_gateway_load first" >&2; exit 2; }
command -v node >/dev/null || { echo "node is needed for the comparison" >&2; exit 2; }
exec "$tool" "$here/node_gateway_server.mjs" "${2:-5}"
