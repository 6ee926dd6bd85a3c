#!/usr/bin/python3
"""The accessibility tree of gtk3-widget-factory read to depth 6 by qir-desktop's
macos_ui_query, beside the same walk in pyatspi (tests/peers/a11y/walk.py's rules, timed
inside Python, so its start-up is not counted; qir-desktop's time includes the bridge).

Everything runs on a private Xvfb with Openbox and a private session bus that activates
at-spi2-core. Runs of the two alternate, so both see the same machine load. Prints the median
time of each, the element count, and the ratio.

Usage: bench/a11y_tree.py [--runs N] [path/to/qir-desktop]
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
APP = "gtk3-widget-factory"


def start_display(tmp):
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read)
    return xvfb, ":" + number.decode().strip()


def start_bus(env):
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE, env=env)
    return bus, bus.stdout.readline().decode().strip()


def count(element):
    return 1 + sum(count(child) for child in element["children"])


class Bridge:
    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = b""
        while not line.startswith(b"Interface: "):
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("qir-desktop ended before it was ready")
        origin, self.key = line.decode().strip()[len("Interface: "):].split("/#key=")
        self.host, port = origin[len("http://"):].split(":")
        self.port = int(port)

    def call(self, command, args):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=120)
        try:
            conn.request("POST", "/ipc/" + command, body=json.dumps(args).encode(),
                         headers={"X-QIR-Key": self.key, "Content-Type": "application/json"})
            response = conn.getresponse()
            return response.status, json.loads(response.read())
        finally:
            conn.close()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("binary", nargs="?", default=os.path.join(HERE, "..", "build", "qir-desktop"))
    options = parser.parse_args()
    for tool in ("Xvfb", "openbox", "dbus-daemon", APP):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/setup.sh installs it)")

    tmp = tempfile.mkdtemp(prefix="qir-a11y-bench-")
    children = []
    try:
        xvfb, display = start_display(tmp)
        children.append(xvfb)
        env = dict(os.environ, DISPLAY=display, HOME=tmp, XDG_DATA_HOME=os.path.join(tmp, "data"),
                   XDG_CONFIG_HOME=os.path.join(tmp, "config"), XDG_CACHE_HOME=os.path.join(tmp, "cache"))
        bus, address = start_bus(env)
        children.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        children.append(subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        factory = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(factory)
        # The basic store: a keyring on the private bus would ask for a new password.
        bridge = Bridge([options.binary, "--headless", "--password-store=basic"], env)
        try:
            for _ in range(600):
                status, tree = bridge.call("macos_ui_query", {"app": APP, "maxDepth": 1})
                if status == 200 and tree["children"]:
                    break
                time.sleep(0.1)
            else:
                raise RuntimeError(f"{APP} never appeared in the accessibility tree: {tree}")

            sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers", "a11y"))
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
            os.environ["DISPLAY"] = display
            import pyatspi  # noqa: E402  (after the bus is set)
            import walk  # noqa: E402

            desktop = pyatspi.Registry.getDesktop(0)
            target = next(a for a in desktop if a is not None and a.get_process_id() == factory.pid)
            ours, theirs, elements = [], [], 0
            for _ in range(options.runs):
                started = time.perf_counter()
                status, tree = bridge.call("macos_ui_query", {"app": APP, "maxDepth": 6})
                ours.append((time.perf_counter() - started) * 1000)
                if status != 200:
                    raise RuntimeError(f"macos_ui_query failed: {tree}")
                elements = count(tree)
                started = time.perf_counter()
                walked = walk.read(target, [], 0, 6)
                theirs.append((time.perf_counter() - started) * 1000)
            print(f"{APP}, depth 6: {elements} elements (pyatspi: {count(walked)})")
            print(f"macos_ui_query  median {statistics.median(ours):8.1f} ms")
            print(f"pyatspi walk    median {statistics.median(theirs):8.1f} ms")
            print(f"ratio (qir / pyatspi): {statistics.median(ours) / statistics.median(theirs):.2f}")
        finally:
            bridge.stop()
    finally:
        for child in reversed(children):
            child.terminate()
            child.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
