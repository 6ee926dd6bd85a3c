#!/usr/bin/python3
"""Lists the functions of qir-desktop that start-up and its first idle seconds run, for the
application's link to place side by side (cmake/startup-functions.txt).

Start-up calls a little code in nearly every module; spread over the whole program, each call
maps another stretch of it, and most of the program's resident code after 5 s idle was such
stretches. The program runs under callgrind as bench/startup_peers.py runs it (a fresh, empty
home, started until it answers its first command), then idles long enough for its timed
start-up work to run, once without a keyring and once with one; every function of its own
that either run ran is listed, one mangled name a line, sorted. A name the program no longer has is skipped by the link, so the list only
loses its effect slowly as the code changes: run this again after large changes.

Usage: bench/startup_order.py [path/to/qir-desktop] [output]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import startup_peers  # noqa: E402  (beside this file)
# Under callgrind the program runs some fifty times slower: the idle time after its address
# line covers the work timed for its first seconds.
IDLE_SECONDS = 8
# What callgrind takes to write its profile once the program has been asked to end.
STOP_SECONDS = 120


def executed_functions(profile, program_name):
    """The functions of `program_name` that callgrind's profile saw run or called."""
    names = set()
    current_object = None
    called_object = None
    with open(profile, errors="replace") as lines:
        for line in lines:
            if line.startswith("ob="):
                current_object = line[3:].strip()
            elif line.startswith("cob="):
                called_object = line[4:].strip()
            elif line.startswith(("fn=", "cfn=")):
                called = line.startswith("cfn=")
                owner = (called_object or current_object) if called else current_object
                if called:
                    called_object = None
                # callgrind marks a function's recursion depth with 'N, and names what has no
                # symbol by its address or as "(below main)".
                name = line.split("=", 1)[1].strip().split("'", 1)[0]
                if owner and os.path.basename(owner) == program_name and not name.startswith(("(", "0x")):
                    names.add(name)
    return names


def profile_run(program, work, keyring):
    """The functions one run saw: without a keyring (the temporary database, as the start-up
    benchmark runs), or inside a private session bus with an unlocked keyring (the encrypted
    database, as a user runs)."""
    home = os.path.join(work, "home")
    os.makedirs(home)
    keys = startup_peers.Keyring(os.path.join(work, "keyring")) if keyring else None
    try:
        env = startup_peers.fresh_env(home, {"DBUS_SESSION_BUS_ADDRESS": keys.env["DBUS_SESSION_BUS_ADDRESS"]} if keys else None)
        profile = os.path.join(work, "callgrind.out")
        _, proc = startup_peers.answer_time(
            ["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no", "--compress-pos=no",
             f"--callgrind-out-file={profile}", program, "--headless"], env)
        try:
            time.sleep(IDLE_SECONDS)
        finally:
            proc.terminate()
            proc.wait(timeout=STOP_SECONDS)
    finally:
        if keys:
            keys.close()
    return executed_functions(profile, os.path.basename(program))


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "qir-desktop"))
    output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "cmake", "startup-functions.txt")
    work = tempfile.mkdtemp(prefix="qir-startup-order-")
    try:
        # valgrind cannot read the split debug information; the symbols are all it needs.
        program = os.path.join(work, "qir-desktop")
        subprocess.run(["objcopy", "--strip-debug", binary, program], check=True)
        names = set()
        for keyring in (False, True):
            names |= profile_run(program, os.path.join(work, "keyring" if keyring else "plain"), keyring)
        if not names:
            sys.exit("the profile names no function of qir-desktop")
        with open(output, "w") as out:
            out.writelines(name + "\n" for name in sorted(names))
        print(f"{len(names)} functions written to {output}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
