#!/usr/bin/python3
"""Fails where src/ reads a file by a raw reader that no allow-list line gives a reason for.

Usage: check_raw_readers.py <src folder> <allow file>

Outside content (what a repository, a pack, a tool, a peer or the user can put at a path) is
read through core/file_read: regular files only, no final link followed unless asked, never
blocking on a FIFO, and a limit of the caller's. The raw readers are those that do none of it:
    std::ifstream, std::fstream      open whatever is there, wait on a FIFO, read without end
    fopen, freopen                   the same in C
    util::read_text                  the whole-file reader file_read replaced
    file_read::read_own              follows links, and its limit (OWN_FILE_LIMIT) is no limit
    OWN_FILE_LIMIT                   that same limit handed to read_all
    fs::copy_file, fs::copy          read through a link at the source
    follow_directory_symlink         a folder walk that follows links out of its root
(read_all itself cannot be called without a limit.) core/file_read, which defines them, is
left out.

Each line of the allow file names one use and why it is sound:
    folder/file.cpp reader(argument): the reason
where `reader(argument)` is the use as written (white space collapsed), `reader` alone for
follow_directory_symlink. A line covers every use of that text in that file; a line without
a reason, or that no use matches any more, fails too.
"""
import os
import re
import sys

from check_helpers import closing_paren, code_only, sources

EXEMPT = {"core/file_read.cpp", "core/file_read.hpp"}
READERS = re.compile(
    r"(?<![\w:])(?:std::)?(?:basic_)?i?fstream\b"
    r"|(?<![\w.>])(?:std::|::)?f(?:re)?open(?=\s*\()"
    r"|\butil::read_text(?=\s*\()"
    r"|(?<![\w.>])(?:\w+::)*read_own(?=\s*\()"
    r"|\bOWN_FILE_LIMIT\b"
    r"|\b(?:std::filesystem|fs)::copy(?:_file)?(?=\s*\()"
    r"|\bfollow_directory_symlink\b")
# A declared stream's name between the type and its arguments: "std::ifstream in(path)".
STREAM_NAME = re.compile(r"\s+\w+\s*(?=[({])")
ALLOW_LINE = re.compile(r"(\S+) (.+)$")


def collapsed(text):
    return " ".join(text.split())


def uses(text, code):
    """(line, use) for each raw reader in the file, its arguments taken from the real text."""
    for m in READERS.finditer(code):
        line_start = code.rfind("\n", 0, m.start()) + 1
        if code[line_start:m.start()].lstrip().startswith("#"):
            continue  # #include <fstream>
        name = re.sub(r"^::", "", m.group(0))
        at = m.end()
        if name.endswith("fstream"):
            declared = STREAM_NAME.match(code, at)
            if declared:
                at = declared.end()
        use = name
        if name.endswith("OWN_FILE_LIMIT"):
            # Named by the call it is handed to: read_all(file, file_read::OWN_FILE_LIMIT).
            opening = enclosing_paren(code, m.start())
            callee = re.search(r"[\w:]+\s*$", code[:opening]) if opening >= 0 else None
            close = closing_paren(code, opening) if callee else -1
            if close > 0:
                use = f"{callee.group(0).strip()}({collapsed(text[opening + 1:close])})"
        elif not name.endswith("follow_directory_symlink"):
            opening = re.compile(r"\s*\(").match(code, at)
            close = closing_paren(code, opening.end() - 1) if opening else -1
            if close > 0:
                use = f"{name}({collapsed(text[opening.end():close])})"
        yield code.count("\n", 0, m.start()) + 1, use


def enclosing_paren(code, at):
    depth = 0
    for i in range(at - 1, -1, -1):
        if code[i] == ")":
            depth += 1
        elif code[i] == "(":
            if depth == 0:
                return i
            depth -= 1
    return -1


def read_allowed(path):
    """{(file, use): line number}, and the faults of lines that are no allow line."""
    allowed, faults = {}, []
    for number, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        m = ALLOW_LINE.match(line)
        use = None
        if m:
            rest = m.group(2)
            paren = rest.find("(")
            colon = rest.find(": ")
            if paren >= 0 and (colon < 0 or paren < colon):
                close = closing_paren(rest, paren)
                if close > 0 and rest[close + 1:close + 3] == ": ":
                    use, reason = rest[:close + 1], rest[close + 3:]
            elif colon > 0:
                use, reason = rest[:colon], rest[colon + 2:]
        if use is None or not reason.strip():
            faults.append(f"{path}:{number}: not an allow line (folder/file.cpp reader(argument): the reason)")
            continue
        allowed[(m.group(1), collapsed(use))] = number
    return allowed, faults


def main(src, allow_file):
    allowed, faults = read_allowed(allow_file)
    seen = set()
    for relative, path in sources(src):
        if relative in EXEMPT:
            continue
        text = open(path, encoding="utf-8", errors="replace").read()
        for number, use in uses(text, code_only(text)):
            if (relative, use) in allowed:
                seen.add((relative, use))
                continue
            faults.append(f"{relative}:{number}: {use} is a raw reader: read through core/file_read, or give the reason in the allow list")
    for (relative, use), number in allowed.items():
        if (relative, use) not in seen:
            faults.append(f"{allow_file}:{number}: {relative} has no {use}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
