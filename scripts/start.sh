#!/usr/bin/env bash
# Sets up, builds and starts QIR Desktop: a window when a display is present, otherwise
# headless (open the printed Interface address in a browser).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" --target qir-desktop
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$top/build/qir-desktop" "$@"
else
  exec "$top/build/qir-desktop" --headless "$@"
fi
