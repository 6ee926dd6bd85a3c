#!/usr/bin/python3
"""Fails when an #include "..." of the back end points against its layers.

Usage: check_includes.py <src folder> <layers file>
The layers file lists the layers bottom up and the allowed exceptions (see src/layers.txt).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers(path):
    rank, allowed, layers = {}, set(), 0
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("layer "):
            name, _, folders = line[len("layer "):].partition(":")
            for folder in folders.split():
                rank[folder] = layers
            layers += 1
            continue
        m = re.match(r"allow (\S+) -> (\S+): (.+)$", line)
        if not m:
            sys.exit(f"{path}:{number}: not a layer or allow line")
        allowed.add((m.group(1), m.group(2)))
    return rank, allowed


def folder_of(relative):
    head, _, rest = relative.partition("/")
    return head if rest else "."


def main(src, layers_file):
    rank, allowed = read_layers(layers_file)
    faults, used = [], set()
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(root, name)
            relative = os.path.relpath(path, src)
            own = folder_of(relative)
            if own not in rank:
                faults.append(f"{relative}: folder {own}/ is in no layer")
                continue
            for number, line in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                included = m.group(1)
                target = folder_of(included)
                if target not in rank or not os.path.exists(os.path.join(src, included)):
                    continue  # generated files and headers of the build
                if rank[target] <= rank[own]:
                    continue
                if (relative, included) in allowed:
                    used.add((relative, included))
                    continue
                faults.append(f"{relative}:{number}: includes {included}, which is in a higher layer")
    for stale in sorted(allowed - used):
        faults.append(f"{layers_file}: the exception {stale[0]} -> {stale[1]} is no longer needed")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
