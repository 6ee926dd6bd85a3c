#!/usr/bin/python3
"""Fails when an #include of the back end points against its layers.

Usage: check_includes.py <src folder> <layers file>
The layers file lists the layers bottom up, the third-party headers that belong to one
place, and the allowed exceptions (see src/layers.txt). A layer may be divided into parts,
listed bottom up under it; a part may name sub-folders (engines/tool_calls), and a file
belongs to the longest listed folder that holds it. A folder includes its own part and the
parts and layers below it. Folders that share a part (or a layer without parts) may include
each other, but never in a cycle: the folders of the tree form no include cycle at all, and
neither do its modules (a header and its source, a/b.hpp with a/b.cpp), the listed
exceptions aside.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+(<[^>]+>)')


class Place:
    """Where a folder stands: its layer and, in a layer with parts, its part."""

    def __init__(self, layer_rank, layer, part_rank=0, part=None):
        self.rank = (layer_rank, part_rank)
        self.name = f"{layer}/{part}" if part else layer


class Layers:
    """What a layers file says: where each listed folder stands, which folders own which
    third-party headers, the allowed exceptions, and the line that listed each folder."""

    def __init__(self, path):
        self.places, self.owners, self.allowed, self.listed = {}, {}, set(), []
        layers, parts, layer = 0, 0, None
        for number, raw in enumerate(open(path, encoding="utf-8"), 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            m = re.match(r"layer ([\w-]+):(.*)$", line)
            if m:
                layer, parts = m.group(1), 0
                self._list(m.group(2), Place(layers, layer), number)
                layers += 1
                continue
            m = re.match(r"part ([\w-]+):(.+)$", line)
            if m and layer is not None:
                self._list(m.group(2), Place(layers - 1, layer, parts, m.group(1)), number)
                parts += 1
                continue
            m = re.match(r"header ((?:<[^>\s]+>\s*)+):(.+)$", line)
            if m:
                folders = m.group(2).split()
                for header in m.group(1).split():
                    self.owners[header] = folders
                self.listed += [(folder, number) for folder in folders]
                continue
            m = re.match(r"allow (\S+) -> (\S+): (.+)$", line)
            if not m:
                sys.exit(f"{path}:{number}: not a layer, part, header or allow line")
            self.allowed.add((m.group(1), m.group(2)))

    def _list(self, folders, place, number):
        for folder in folders.split():
            self.places[folder] = place
            self.listed.append((folder, number))

    def place_of(self, relative):
        """The longest listed folder that holds the file ("." for the files at the top), or
        None when no listed folder holds it."""
        folder = os.path.dirname(relative) or "."
        while folder:
            if folder in self.places:
                return folder
            folder = os.path.dirname(folder)
        return None

    def owners_of(self, header):
        """The folders that alone may include a third-party header: a rule names it, or its
        folder as <X11/*>."""
        if header in self.owners:
            return self.owners[header]
        folder = header[1:].rpartition("/")[0]
        while folder:
            if f"<{folder}/*>" in self.owners:
                return self.owners[f"<{folder}/*>"]
            folder = folder.rpartition("/")[0]
        return None


def module_of(relative):
    return os.path.splitext(relative)[0]


def cycles(edges):
    """The strongly connected parts of more than one node (Tarjan), each sorted."""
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

    sys.setrecursionlimit(max(1000, 4 * len(edges) + 100))
    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def cycle_faults(kind, edges, evidence):
    faults = []
    for part in cycles(edges):
        links = [f"{a} -> {b} ({', '.join(evidence[(a, b)])})" for a in part for b in sorted(edges[a]) if b in part]
        faults.append(f"{kind} {', '.join(part)} include each other in a cycle: {'; '.join(links)}")
    return faults


def add_edge(edges, evidence, source, target, where):
    edges.setdefault(source, set()).add(target)
    evidence.setdefault((source, target), []).append(where)


def main(src, layers_file):
    layers = Layers(layers_file)
    places, allowed = layers.places, layers.allowed
    faults, used = [], set()
    for folder, number in layers.listed:
        if folder != "." and not os.path.isdir(os.path.join(src, folder)):
            faults.append(f"{layers_file}:{number}: folder {folder}/ does not exist")
    folder_edges, folder_evidence = {}, {}
    module_edges, module_evidence = {}, {}
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(root, name)
            relative = os.path.relpath(path, src)
            own = layers.place_of(relative)
            if own is None:
                top = relative.split("/")[0] if "/" in relative else "."
                faults.append(f"{relative}: folder {top}/ is in no layer")
                continue
            for number, line in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
                where = f"{relative}:{number}"
                m = SYSTEM_INCLUDE.match(line)
                owners = m and layers.owners_of(m.group(1))
                if owners:
                    header = m.group(1)
                    if (relative, header) in allowed:
                        used.add((relative, header))
                    elif not any(relative.startswith(f"{owner}/") for owner in owners):
                        faults.append(f"{where}: includes {header}, which belongs to {', '.join(owners)}")
                    continue
                m = INCLUDE.match(line)
                if not m:
                    continue
                included = m.group(1)
                target = layers.place_of(included)
                if target is None or not os.path.exists(os.path.join(src, included)):
                    continue  # generated files and headers of the build
                if (relative, included) in allowed:
                    used.add((relative, included))
                    continue
                if places[target].rank > places[own].rank:
                    faults.append(f"{where}: includes {included}, which is in a higher layer "
                                  f"({places[own].name} includes {places[target].name})")
                    continue
                # A cycle through places of different ranks holds an include up, reported
                # above; the cycles left are those within one place or one rank.
                if target != own and places[target].rank == places[own].rank:
                    add_edge(folder_edges, folder_evidence, own, target, where)
                if module_of(included) != module_of(relative):
                    add_edge(module_edges, module_evidence, module_of(relative), module_of(included), where)
    for stale in sorted(allowed - used):
        faults.append(f"{layers_file}: the exception {stale[0]} -> {stale[1]} is no longer needed")
    folder_evidence = {pair: lines[:1] for pair, lines in folder_evidence.items()}
    faults += cycle_faults("folders", folder_edges, folder_evidence)
    faults += cycle_faults("modules", module_edges, module_evidence)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
