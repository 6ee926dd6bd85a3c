#!/usr/bin/env bash
# Start-up cost of qir-desktop in headless mode, each run on a fresh, empty home folder:
#   - time from the process start to the first answered command (is_admin_build through the
#     command bridge, polled as soon as the "Interface:" line is printed);
#   - time from the process start to the end of the start-up step (its device-id file,
#     written near the end, appears);
#   - resident memory (VmRSS) after the started program has been idle for 5 s.
# Usage: bench/startup.sh [path/to/qir-desktop] [runs]
#        bench/startup.sh --once [path/to/qir-desktop]   one start, for an outside timer
# Needs bash 5, curl and GNU coreutils. Like the tests, the runs get no session bus, so the
# keyring is unreachable and the database is the temporary in-memory one.
set -euo pipefail

ONCE=0
if [[ "${1:-}" == "--once" ]]; then ONCE=1; shift; fi
BINARY="${1:-$(dirname "$0")/../build/qir-desktop}"
RUNS="${2:-10}"
IDLE_SECONDS=5
[[ -x "$BINARY" ]] || { echo "no qir-desktop at $BINARY (give its path)" >&2; exit 2; }

PID=""
HOME_DIR=""
cleanup() {
    if [[ -n "$PID" ]] && kill -0 "$PID" 2>/dev/null; then
        kill -TERM "$PID" 2>/dev/null || true
        wait "$PID" 2>/dev/null || true
    fi
    [[ -n "$HOME_DIR" ]] && rm -rf "$HOME_DIR"
    PID=""
    HOME_DIR=""
}
trap cleanup EXIT

now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }

# Starts the program on a fresh home, waits for its first answered command and for the end
# of set-up, and prints both elapsed times in microseconds; leaves the process running in PID.
start_and_measure() {
    HOME_DIR=$(mktemp -d)
    local out="$HOME_DIR/stdout"
    : >"$out"
    local started
    started=$(now_us)
    env -i HOME="$HOME_DIR" XDG_DATA_HOME="$HOME_DIR/data" XDG_CONFIG_HOME="$HOME_DIR/config" \
        XDG_CACHE_HOME="$HOME_DIR/cache" XDG_RUNTIME_DIR="$HOME_DIR" PATH=/usr/local/bin:/usr/bin:/bin \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$HOME_DIR/no-session-bus" LANG=C.UTF-8 \
        "$BINARY" --headless >"$out" 2>/dev/null &
    PID=$!
    local line=""
    for _ in $(seq 1 20000); do
        line=$(grep -m1 -o 'Interface: http://127\.0\.0\.1:[0-9]*/#key=[0-9a-f]*' "$out" || true)
        [[ -n "$line" ]] && break
        kill -0 "$PID" 2>/dev/null || { echo "qir-desktop ended before it was ready" >&2; exit 1; }
        sleep 0.001
    done
    [[ -n "$line" ]] || { echo "no Interface line" >&2; exit 1; }
    local origin="${line#Interface: }"
    origin="${origin%%/#key=*}"
    local key="${line##*#key=}"
    for _ in $(seq 1 20000); do
        local status
        status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "X-QIR-Key: $key" \
            -H 'Content-Type: application/json' --data '{}' "$origin/ipc/is_admin_build" || true)
        if [[ "$status" == "200" ]]; then
            local answered
            answered=$(( $(now_us) - started ))
            local device_file="$HOME_DIR/data/com.torvan.qirdesktop/qir-settings.json"
            for _ in $(seq 1 20000); do
                if [[ -s "$device_file" ]]; then
                    echo "$answered $(( $(now_us) - started ))"
                    return
                fi
                sleep 0.001
            done
            echo "set-up did not finish" >&2
            exit 1
        fi
        sleep 0.001
    done
    echo "no answer from the command bridge" >&2
    exit 1
}

if (( ONCE )); then
    start_and_measure >/dev/null
    exit 0
fi

answers=()
setups=()
for run in $(seq 1 "$RUNS"); do
    read -r answered set_up < <(start_and_measure)
    answers+=("$answered")
    setups+=("$set_up")
    cleanup
done

ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
summary() {
    local sorted
    sorted=($(printf '%s\n' "$@" | sort -n))
    local count=${#sorted[@]}
    echo "min $(ms "${sorted[0]}")  median $(ms "${sorted[$((count / 2))]}")  max $(ms "${sorted[$((count - 1))]}")"
}
echo "runs: ${#answers[@]}"
echo "start to first answered command (ms): $(summary "${answers[@]}")"
echo "start to end of set-up (ms):          $(summary "${setups[@]}")"

start_and_measure >/dev/null
sleep "$IDLE_SECONDS"
rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$PID/status")
echo "resident memory after ${IDLE_SECONDS} s idle (VmRSS): ${rss} kB ($(awk -v kb="$rss" 'BEGIN { printf "%.1f", kb / 1024 }') MiB)"
