#!/usr/bin/python3
"""Fails when a source of the back end has no header of its own and does not say why.

Usage: check_own_headers.py [--leaving-out folder]... <src folder>
Each x.cpp has its x.hpp beside it, which declares what the source defines, so that a
reader goes from a header to its body, and from a body to its callers' view, in one step.
A source without one says so at its top, in the comment before its first line of code,
with the words "no header of its own" and the reason. --leaving-out names a folder of src/
that is not read (one whose files are being moved).
"""
import os
import sys

SAYS_WHY = "no header of its own"


def leading_comment(path):
    """The comment lines at the top of a file, before its first line of code."""
    lines = []
    for raw in open(path, encoding="utf-8", errors="replace"):
        line = raw.strip()
        if not line.startswith("//"):
            break
        lines.append(line[2:].strip())
    return " ".join(lines)


def main(src, left_out=()):
    faults = []
    for root, dirs, files in os.walk(src):
        dirs[:] = sorted(d for d in dirs if os.path.relpath(os.path.join(root, d), src) not in left_out)
        for name in sorted(files):
            if not name.endswith(".cpp") or os.path.exists(os.path.join(root, name[:-len(".cpp")] + ".hpp")):
                continue
            path = os.path.join(root, name)
            if SAYS_WHY not in leading_comment(path):
                relative = os.path.relpath(path, src)
                faults.append(f"{relative}: has no header of its own and does not say why at its top")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    args, left_out = sys.argv[1:], []
    while len(args) > 1 and args[0] == "--leaving-out":
        left_out.append(os.path.normpath(args[1]))
        args = args[2:]
    if len(args) != 1:
        sys.exit(__doc__)
    sys.exit(main(args[0], left_out))
