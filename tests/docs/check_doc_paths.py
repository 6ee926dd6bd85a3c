#!/usr/bin/python3
"""Every repository path the docs name exists, each folder of src/ has its README, and the
README's command count is the command list's.

Usage: check_doc_paths.py <repository root>. Prints one line per fault and exits 1 if any.

The rules:
- The docs are README.md, ARCHITECTURE.md and every README.md under src/ and ui/ (outside
  node_modules). Every folder directly under src/ has a README.md.
- A candidate is each word (split at white space) of a `backtick` span (which may wrap onto the
  next line; the fault names the line it starts on), and of every line of a fenced code block
  (the layout blocks). A leading "(" and trailing ",.;:)" are dropped, and so
  is a line suffix (":47", ":120-121").
- A candidate is a repository path when it starts with src/, tests/, ui/, scripts/, cmake/,
  bench/, native/, resources/, deps/ or .ci/; one that starts with a folder of src/
  ("work/jobs.cpp", "core/json_depth") is read as src/<candidate>. Anything else (build/...,
  /proc/..., ~/.codex/...) is not checked.
- A placeholder, `<folder>` or `{id}`, stands for any name: the path is then a glob, as is one
  written with `*`, and must match something.
- A path exists when a file or folder has that name, or, for a name without an extension, when
  a module of that name does (`src/core/pattern` for pattern.hpp and pattern.cpp).
- README.md says "the N command names", and N is the number of entries in src/commands.json.
"""
import glob
import json
import os
import re
import sys

PREFIXES = ("src/", "tests/", "ui/", "scripts/", "cmake/", "bench/", "native/", "resources/", "deps/", ".ci/")
COUNT = re.compile(r"the ([\d,]+) command names")


def docs(root):
    found = [name for name in ("README.md", "ARCHITECTURE.md") if os.path.isfile(os.path.join(root, name))]
    for top in ("src", "ui"):
        for folder, subfolders, files in os.walk(os.path.join(root, top)):
            subfolders[:] = sorted(name for name in subfolders if name != "node_modules")
            if "README.md" in files:
                found.append(os.path.relpath(os.path.join(folder, "README.md"), root))
    return found


def candidates(text):
    """(line number, word) for every word in backticks (a span may wrap) or in a fenced block."""
    fenced, prose, spans = False, [], []
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            line = ""
        elif fenced:
            spans.append((number, line))
            line = ""
        prose.append(line)
    prose = "\n".join(prose)
    for match in re.finditer(r"`([^`]+)`", prose):
        spans.append((prose.count("\n", 0, match.start()) + 1, match.group(1)))
    for number, span in sorted(spans, key=lambda span: span[0]):
        for word in span.split():
            word = re.sub(r":\d[\d,-]*$", "", word.lstrip("(").rstrip(",.;:)"))
            if word:
                yield number, word


def repository_path(word, src_folders):
    if word.startswith(PREFIXES):
        return word
    if word.split("/")[0] in src_folders and "/" in word:
        return "src/" + word
    return None


def exists(root, path):
    pattern = re.sub(r"<[^>]*>|\{[^}]*\}", "*", path)
    full = os.path.join(root, pattern)
    if glob.glob(full):
        return True
    stem, extension = os.path.splitext(os.path.basename(pattern))
    return not extension and not pattern.endswith("/") and bool(glob.glob(glob.escape(full) + ".*"))


def check(root):
    faults = []
    src = os.path.join(root, "src")
    src_folders = sorted(name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name)))
    for folder in src_folders:
        if not os.path.isfile(os.path.join(src, folder, "README.md")):
            faults.append(f"src/{folder}/ has no README.md")
    for doc in docs(root):
        with open(os.path.join(root, doc), encoding="utf-8") as file:
            text = file.read()
        for number, word in candidates(text):
            path = repository_path(word, src_folders)
            if path and not exists(root, path):
                missing = "matches nothing" if re.search(r"[*<{]", path) else "does not exist"
                faults.append(f"{doc}:{number}: names {path}, which {missing}")
    with open(os.path.join(root, "README.md"), encoding="utf-8") as file:
        stated = COUNT.search(file.read())
    with open(os.path.join(src, "commands.json"), encoding="utf-8") as file:
        listed = len(json.load(file))
    if not stated:
        faults.append(f'README.md does not say "the {listed} command names"')
    elif int(stated.group(1).replace(",", "")) != listed:
        faults.append(f"README.md says {stated.group(1)} commands; src/commands.json lists {listed}")
    return faults


if __name__ == "__main__":
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)
