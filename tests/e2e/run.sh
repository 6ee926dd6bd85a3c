#!/usr/bin/env bash
# Browser test of the embedded interface against the real back end:
#   tests/e2e/run.sh <path-to-qir-desktop>
# Starts the program headless in a throw-away home, takes the address it prints, and
# drives Debian's Chromium through it (tests/e2e/interface.test.mjs).
set -euo pipefail

binary=${1:?usage: run.sh <path-to-qir-desktop>}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
[ -x "$binary" ] || { echo "e2e: $binary is not an executable" >&2; exit 2; }
[ -d "$top/ui/node_modules/playwright-core" ] || { echo "e2e: playwright-core is not installed; run scripts/setup.sh" >&2; exit 2; }
chromium=${QIR_CHROMIUM:-/usr/bin/chromium-headless-shell}
[ -x "$chromium" ] || { echo "e2e: $chromium not found; run scripts/setup.sh" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qir-e2e.XXXXXX")
pid=""
bus_pid=""
keyring_pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  for helper in "$keyring_pid" "$bus_pid"; do
    [ -n "$helper" ] && kill -TERM "$helper" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/state" "$work/runtime"
chmod 700 "$work/runtime"
# The account service is a fake on loopback (fake-platform.mjs, started by the test on this
# port). Its address is a protected setting, so it is in place before the program starts,
# as after an owner-approved change.
# The port is free now and must stay so until the test listens on it: it is taken below the
# kernel's range for automatic ports, which any other test's socket may be given meanwhile.
platform_port=$(node -e '
const net = require("net");
const first = Number(require("fs").readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]);
const low = Math.max(1024, first - 12000);
const attempt = () => {
  const port = low + Math.floor(Math.random() * (first - low));
  const probe = net.createServer();
  probe.once("error", attempt);
  probe.listen(port, "127.0.0.1", () => { console.log(port); probe.close(); });
};
attempt();')
mkdir -p "$work/data/com.torvan.qirdesktop"
printf '{"api_base_url":"http://127.0.0.1:%s"}' "$platform_port" >"$work/data/com.torvan.qirdesktop/settings.json"
# Signing in keeps the account's tokens in the vault, which lives in the Secret Service: a
# private session bus with an unlocked gnome-keyring of its own.
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  XDG_CACHE_HOME="$work/cache" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime"
dbus-daemon --session --nofork --address="unix:path=$work/runtime/bus" --print-address=1 >"$work/bus" 2>/dev/null &
bus_pid=$!
for _ in $(seq 100); do [ -s "$work/bus" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
[ -n "$DBUS_SESSION_BUS_ADDRESS" ] || { echo "e2e: dbus-daemon printed no address" >&2; exit 1; }
printf 'e2e-keyring-password' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring_pid=$!
gdbus wait --address "$DBUS_SESSION_BUS_ADDRESS" --timeout 20 org.freedesktop.secrets >/dev/null \
  || { echo "e2e: the keyring did not appear on the bus" >&2; exit 1; }
"$binary" --headless >"$work/stdout" 2>"$work/stderr" </dev/null &
pid=$!

url=""
for _ in $(seq 300); do
  url=$(sed -n 's/^Interface: \(http:\/\/127\.0\.0\.1:[0-9]*\/#key=[0-9A-Za-z_-]*\)$/\1/p' "$work/stdout" | head -n1)
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "e2e: qir-desktop printed no Interface address" >&2
  sed 's/^/  stdout: /' "$work/stdout" >&2 || true
  sed 's/^/  stderr: /' "$work/stderr" >&2 || true
  exit 1
fi

status=0
QIR_INTERFACE_URL="$url" QIR_CHROMIUM="$chromium" QIR_E2E_WORK="$work" QIR_FAKE_PLATFORM_PORT="$platform_port" \
  node --test --test-reporter=spec "$here/interface.test.mjs" || status=$?

# The program must still be running after the test, and stop cleanly when asked.
if ! kill -0 "$pid" 2>/dev/null; then
  echo "e2e: qir-desktop exited during the test" >&2
  sed 's/^/  stderr: /' "$work/stderr" >&2 || true
  exit 1
fi
kill -TERM "$pid"
stopped=0
for _ in $(seq 100); do
  if ! kill -0 "$pid" 2>/dev/null; then stopped=1; break; fi
  sleep 0.1
done
if [ "$stopped" -ne 1 ]; then
  echo "e2e: qir-desktop did not stop within 10 s of SIGTERM" >&2
  status=1
else
  wait "$pid" 2>/dev/null || true
  pid=""
fi
exit "$status"
