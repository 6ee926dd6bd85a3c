#!/usr/bin/python3
"""Fails when a helper is written again outside its one home, or a (void) drop says not why.

Usage: check_helpers.py <src folder> <homes file>
The homes file lists each helper with the one file under src/ that defines it:
    name -> home/file.cpp
    name -> home/file.cpp (named ns::other there)
The second form keeps a name that copies went by free, the home defining it under its own
name. No other file may define a function (or a lambda) of that name. An entry may be
followed by indented lines "except path: reason" for a file whose function of that name is
another thing altogether.

Every "(void)" that drops a value says why: a comment on its line or on the line before it.
"""
import os
import re
import sys

SOURCE_ENDINGS = (".cpp", ".hpp")
# Words that stand before a name in a statement, never before the name of a definition.
NOT_A_TYPE = {"return", "co_return", "else", "case", "throw", "new", "delete", "goto", "do", "sizeof", "using", "typedef"}
DECLARATION_HEAD = re.compile(r"^\s*(?:template\s*<.*>\s*)?[\w:<>,\s\*&\[\]]*[\s\*&]$")


def read_homes(path):
    entries, entry = [], None
    for number, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.rstrip()
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        m = re.match(r"\s+except (\S+): .+$", line)
        if m and entry is not None:
            entry["except"].add(m.group(1))
            continue
        m = re.match(r"(\w+) -> (\S+)(?: \(named (?:[\w:]+::)?(\w+) there\))?$", line)
        if not m:
            sys.exit(f"{path}:{number}: not a helper line (name -> home) or an except line")
        entry = {"name": m.group(1), "home": m.group(2), "own_name": m.group(3) or m.group(1), "except": set(), "line": number}
        entries.append(entry)
    return entries


def code_only(text):
    """The text with comments, strings and character literals blanked, lines kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            close = text.find(")" + m.group(1) + '"', i)
            end = n if close < 0 else close + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):  # 1'000 is a number
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(j + 1, n) if j < n and text[j] == c else j
            out.append(" " * (end - i))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def closing_paren(code, at):
    depth = 0
    for i in range(at, len(code)):
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


def definitions_in(code, names):
    """{name: line numbers} for each of `names` that `code` defines as a function or a lambda."""
    found = {}
    alternatives = "|".join(sorted(names, key=len, reverse=True))
    lambdas = re.compile(r"\bauto\s+(" + alternatives + r")\s*=\s*\[")
    calls = re.compile(r"(?<![\w.>~])(?:\w+::)*(" + alternatives + r")\s*\(")
    for m in lambdas.finditer(code):
        found.setdefault(m.group(1), set()).add(code.count("\n", 0, m.start()) + 1)
    for m in calls.finditer(code):
        line_start = code.rfind("\n", 0, m.start()) + 1
        head = code[line_start:m.start()]
        if not head.strip() or not DECLARATION_HEAD.match(head):
            continue
        if set(re.findall(r"\w+", head)) & NOT_A_TYPE:
            continue
        close = closing_paren(code, m.end() - 1)
        if close < 0:
            continue
        rest = code[close + 1:close + 400]
        rest = re.sub(r"^\s*(?:(?:const|noexcept|override|final|&&?)\b\s*|->\s*[\w:<>,\s\*&]+?(?=\s*[{;]))*", "", rest)
        if rest.lstrip().startswith("{"):
            found.setdefault(m.group(1), set()).add(code.count("\n", 0, m.start()) + 1)
    return found


def sources(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS):
                path = os.path.join(root, name)
                yield os.path.relpath(path, src), path


def drops_a_value(code):
    """Whether the line casts something to void ("int f(void)" declares, it drops nothing)."""
    for m in re.finditer(r"\(\s*void\s*\)", code):
        before, after = code[:m.start()].rstrip(), code[m.end():].lstrip()
        if before and (before[-1].isalnum() or before[-1] == "_"):
            continue
        if after and after[0] not in ");{,":
            return True
    return False


def silent_drops(lines, code_lines):
    for number, (line, code) in enumerate(zip(lines, code_lines), 1):
        if not drops_a_value(code):
            continue
        if "//" in line or "/*" in line:
            continue
        before = lines[number - 2].strip() if number > 1 else ""
        if before.startswith("//") or before.endswith("*/"):
            continue
        yield number


def main(src, homes_file):
    entries = read_homes(homes_file)
    faults = []
    definitions = {entry["name"]: [] for entry in entries}
    own = {entry["own_name"] for entry in entries}
    home_defines = {}
    for relative, path in sources(src):
        text = open(path, encoding="utf-8", errors="replace").read()
        code = code_only(text)
        for name, numbers in definitions_in(code, set(definitions) | own).items():
            if name in definitions:
                definitions[name].extend((relative, n) for n in sorted(numbers))
            home_defines.setdefault(name, set()).add(relative)
        for number in silent_drops(text.split("\n"), code.split("\n")):
            faults.append(f"{relative}:{number}: a (void) drop without a comment that says why it may be dropped")
    for entry in entries:
        if entry["home"] not in home_defines.get(entry["own_name"], set()):
            faults.append(f"{homes_file}:{entry['line']}: {entry['home']} defines no {entry['own_name']}")
        for relative, number in definitions[entry["name"]]:
            if relative == entry["home"] or relative in entry["except"]:
                continue
            where = entry["home"] + ("" if entry["own_name"] == entry["name"] else f" (as {entry['own_name']})")
            faults.append(f"{relative}:{number}: defines {entry['name']}, whose one home is {where}")
    for fault in sorted(set(faults)):
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
