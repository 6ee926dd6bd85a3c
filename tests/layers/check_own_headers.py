#!/usr/bin/python3
"""Fails when a source of the back end has no header of its own and does not say why.

Usage: check_own_headers.py <src folder>
Each x.cpp has its x.hpp beside it, which declares what the source defines, so that a
reader goes from a header to its body, and from a body to its callers' view, in one step.
A source without one says so at its top, in the comment before its first line of code,
with the words "no header of its own" and the reason.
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


def main(src):
    faults = []
    for root, dirs, files in os.walk(src):
        dirs.sort()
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
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
