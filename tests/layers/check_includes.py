#!/usr/bin/python3
"""Fails when an #include "..." of the back end points against its layers.

Usage: check_includes.py <src folder> <layers file>
The layers file lists the layers bottom up and the allowed exceptions (see src/layers.txt).
A layer may be divided into parts, listed bottom up under it; a folder includes its own
part and the parts and layers below it. Folders that share a part (or a layer without
parts) may include each other, but never in a cycle: the folders of the tree form no
include cycle at all, the listed exceptions aside.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


class Place:
    """Where a folder stands: its layer and, in a layer with parts, its part."""

    def __init__(self, layer_rank, layer, part_rank=0, part=None):
        self.rank = (layer_rank, part_rank)
        self.name = f"{layer}/{part}" if part else layer


def read_layers(path):
    places, allowed = {}, set()
    layers, parts, layer = 0, 0, None
    for number, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        m = re.match(r"layer (\w+):(.*)$", line)
        if m:
            layer, parts = m.group(1), 0
            for folder in m.group(2).split():
                places[folder] = Place(layers, layer)
            layers += 1
            continue
        m = re.match(r"part (\w+):(.+)$", line)
        if m and layer is not None:
            for folder in m.group(2).split():
                places[folder] = Place(layers - 1, layer, parts, m.group(1))
            parts += 1
            continue
        m = re.match(r"allow (\S+) -> (\S+): (.+)$", line)
        if not m:
            sys.exit(f"{path}:{number}: not a layer, part or allow line")
        allowed.add((m.group(1), m.group(2)))
    return places, allowed


def folder_of(relative):
    head, _, rest = relative.partition("/")
    return head if rest else "."


def cycles(edges):
    """The strongly connected parts of more than one folder (Tarjan), each sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(edges.get(node, ())):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            part = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                part.append(top)
                if top == node:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def main(src, layers_file):
    places, allowed = read_layers(layers_file)
    faults, used = [], set()
    edges, evidence = {}, {}
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(root, name)
            relative = os.path.relpath(path, src)
            own = folder_of(relative)
            if own not in places:
                faults.append(f"{relative}: folder {own}/ is in no layer")
                continue
            for number, line in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                included = m.group(1)
                target = folder_of(included)
                if target not in places or not os.path.exists(os.path.join(src, included)):
                    continue  # generated files and headers of the build
                if (relative, included) in allowed:
                    used.add((relative, included))
                    continue
                if target != own and places[target].rank == places[own].rank:
                    # A cycle through different places holds an include up, reported below.
                    edges.setdefault(own, set()).add(target)
                    evidence.setdefault((own, target), f"{relative}:{number}")
                if places[target].rank <= places[own].rank:
                    continue
                faults.append(f"{relative}:{number}: includes {included}, which is in a higher layer "
                              f"({places[own].name} includes {places[target].name})")
    for stale in sorted(allowed - used):
        faults.append(f"{layers_file}: the exception {stale[0]} -> {stale[1]} is no longer needed")
    for part in cycles(edges):
        links = [f"{a} -> {b} ({evidence[(a, b)]})" for a in part for b in sorted(edges[a]) if b in part]
        faults.append(f"folders {', '.join(part)} include each other in a cycle: {'; '.join(links)}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
