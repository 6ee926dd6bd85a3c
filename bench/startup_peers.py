#!/usr/bin/python3
"""Start-up of qir-desktop --headless beside its floor, Node starting a minimal HTTP server.

Each run starts the program on a fresh, empty home, reads its "Interface:" line from a pipe
and posts is_admin_build until it answers 200; the time is from just before the process is
started to that answer. Runs of the two alternate, so both see the same machine load.
Like the tests, qir-desktop gets no session bus (no keyring: the temporary database).

With --keyring, qir-desktop runs inside a private session bus with an unlocked
gnome-keyring, so it opens (and on the first run creates) the encrypted database.

Beside the time, the resident memory and the threads of both after 5 s idle (from
/proc/<pid>/status), read on the first --memory-runs runs of each (default 3; each adds 5 s
to both).

Usage: bench/startup_peers.py [--runs N] [--memory-runs N] [--keyring] [path/to/qir-desktop]
"""
import argparse
import hashlib
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def answer_time(argv, env):
    started = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        line = b""
        while not line.startswith(b"Interface: "):
            line = proc.stdout.readline()
            if not line:
                raise RuntimeError(f"{argv[0]} ended before it was ready")
        address = line.decode().strip()[len("Interface: "):]
        origin, key = address.split("/#key=")
        host, port = origin[len("http://"):].split(":")
        for _ in range(20000):
            conn = http.client.HTTPConnection(host, int(port), timeout=10)
            try:
                conn.request("POST", "/ipc/is_admin_build", body=b"{}",
                             headers={"X-QIR-Key": key, "Content-Type": "application/json"})
                if conn.getresponse().status == 200:
                    return (time.perf_counter() - started) * 1000, proc
            except OSError:
                pass
            finally:
                conn.close()
            time.sleep(0.0005)
        raise RuntimeError("no answer")
    except BaseException:
        proc.kill()
        proc.wait()
        raise


def fresh_env(home, keyring_env=None):
    env = {
        "HOME": home, "XDG_DATA_HOME": f"{home}/data", "XDG_CONFIG_HOME": f"{home}/config",
        "XDG_CACHE_HOME": f"{home}/cache", "XDG_RUNTIME_DIR": home, "PATH": "/usr/local/bin:/usr/bin:/bin",
        "LANG": "C.UTF-8", "DBUS_SESSION_BUS_ADDRESS": f"unix:path={home}/no-session-bus",
    }
    if keyring_env:
        env.update(keyring_env)
    return env


IDLE_SECONDS = 5


def idle_rss_mib(proc):
    """Resident memory in MiB and the thread count once the process has been idle for IDLE_SECONDS."""
    time.sleep(IDLE_SECONDS)
    fields = {}
    with open(f"/proc/{proc.pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    if "VmRSS" not in fields or "Threads" not in fields:
        raise RuntimeError("no VmRSS or Threads")
    return int(fields["VmRSS"][0]) / 1024, int(fields["Threads"][0])


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Keyring:
    """A private session bus with an unlocked gnome-keyring (secrets component only)."""

    def __init__(self, root):
        os.makedirs(f"{root}/run", mode=0o700)
        self.env = {"HOME": root, "XDG_RUNTIME_DIR": f"{root}/run", "PATH": "/usr/bin:/bin"}
        address = f"unix:path={root}/run/bus"
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--address={address}", "--print-address=1"],
                                    stdout=subprocess.PIPE, env=self.env)
        self.bus.stdout.readline()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        self.daemon.stdin.write(b"bench\n")
        self.daemon.stdin.close()
        subprocess.run(["gdbus", "wait", "--address", address, "--timeout", "20", "org.freedesktop.secrets"], check=True)

    def close(self):
        stop(self.daemon)
        stop(self.bus)


def summary(label, values):
    values = sorted(values)
    return f"{label}: median {statistics.median(values):.1f} ms (min {values[0]:.1f}, max {values[-1]:.1f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(HERE, "..", "build", "qir-desktop"))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--memory-runs", type=int, default=3)
    parser.add_argument("--keyring", action="store_true")
    args = parser.parse_args()
    node = shutil.which("node")
    if not node:
        sys.exit("node is not installed")

    ours, floor = [], []
    ours_rss, floor_rss = [], []
    ours_threads, floor_threads = [], []
    keyring_root = tempfile.mkdtemp(prefix="qir-bench-keyring-") if args.keyring else None
    keyring = Keyring(keyring_root) if args.keyring else None
    try:
        for run in range(args.runs):
            measure = run < args.memory_runs
            with tempfile.TemporaryDirectory(prefix="qir-bench-") as home:
                keyring_env = {"DBUS_SESSION_BUS_ADDRESS": keyring.env["DBUS_SESSION_BUS_ADDRESS"]} if keyring else None
                ms, proc = answer_time([args.binary, "--headless"], fresh_env(home, keyring_env))
                if measure:
                    rss, threads = idle_rss_mib(proc)
                    ours_rss.append(rss)
                    ours_threads.append(threads)
                stop(proc)
                ours.append(ms)
            with tempfile.TemporaryDirectory(prefix="qir-bench-") as home:
                ms, proc = answer_time([node, os.path.join(HERE, "peers", "minimal_server.js")], fresh_env(home))
                if measure:
                    rss, threads = idle_rss_mib(proc)
                    floor_rss.append(rss)
                    floor_threads.append(threads)
                stop(proc)
                floor.append(ms)
    finally:
        if keyring:
            keyring.close()
            shutil.rmtree(keyring_root, ignore_errors=True)
    print(f"runs: {args.runs} each{' (keyring, encrypted database)' if args.keyring else ' (no keyring, temporary database)'}")
    print(summary("qir-desktop --headless, start to first answered command", ours))
    print(summary("node minimal HTTP server, start to first answer        ", floor))
    print(f"ratio (medians): {statistics.median(ours) / statistics.median(floor):.2f}")
    if ours_rss and floor_rss:
        print(f"resident memory after {IDLE_SECONDS} s idle, median of {len(ours_rss)}: "
              f"qir-desktop {statistics.median(ours_rss):.1f} MiB, node {statistics.median(floor_rss):.1f} MiB, "
              f"ratio {statistics.median(ours_rss) / statistics.median(floor_rss):.2f}")
        print(f"threads after {IDLE_SECONDS} s idle, median: qir-desktop {statistics.median(ours_threads):g}, "
              f"node {statistics.median(floor_threads):g}")
    if args.keyring:
        # The key derivation SQLCipher's defaults require when the database is opened
        # (PBKDF2-HMAC-SHA512, 256,000 iterations), through the same OpenSSL, for the floor.
        kdf = []
        for _ in range(5):
            started = time.perf_counter()
            hashlib.pbkdf2_hmac("sha512", os.urandom(64), os.urandom(16), 256000)
            kdf.append((time.perf_counter() - started) * 1000)
        print(summary("PBKDF2-HMAC-SHA512, 256,000 iterations (OpenSSL)        ", kdf))
        both = statistics.median(floor) + statistics.median(kdf)
        print(f"ratio to node + key derivation (medians): {statistics.median(ours) / both:.2f}")


if __name__ == "__main__":
    main()
