#!/usr/bin/python3
"""Fails when a command binding does not lead in one step to its body.

Usage: check_bindings.py [--leaving-out folder]... <src folder>
Each folder's commands.cpp binds its commands as {"name", ns::fn}: the function named with
its own namespace, no alias and no nested namespace, declared in a header of the folder and
defined in the source that header names (x.hpp -> x.cpp), so that a reader goes from the
binding to the body without a search. --leaving-out names a folder of src/ that is not read
(one whose files are being moved).
"""
import os
import re
import sys

BINDING = re.compile(r'\{\s*"([^"]*)"\s*,\s*([\w:]+)\s*(?:,[^{}]*)?\}')
ENTRY = re.compile(r'\{\s*"[^"]*"\s*,')
ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*([\w:]+)\s*;")
NAMESPACE = re.compile(r"\bnamespace\s+((?:\w+::)*\w+)?\s*$")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")


def strip(text):
    """The text without comments, string and character literals, and preprocessor lines;
    lengths are kept so that offsets still give line numbers."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i) or (c == "#" and text[text.rfind("\n", 0, i) + 1:i].strip() == ""):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            close = text.find(")" + m.group(1) + '"', i) if m else -1
            end = n if close < 0 else close + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c == '"' or (c == "'" and not re.search(r"\b\d[\w']*$", text[max(0, i - 40):i])):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)[:n]


def namespace_scopes(text):
    """Each namespace of a file with the text written directly inside it, the bodies of its
    functions and classes shown as {}. Keys are namespace paths without the leading qir
    (an anonymous namespace is "<anonymous>")."""
    text = strip(text)
    scopes, stack, depth_inside = {}, [((), [])], 0
    i, n, start = 0, len(text), 0
    while i < n:
        c = text[i]
        if c == "{":
            head = text[start:i]
            m = NAMESPACE.search(head)
            if depth_inside == 0 and m:
                stack[-1][1].append(head[:m.start()])
                names = tuple(m.group(1).split("::")) if m.group(1) else ("<anonymous>",)
                path = stack[-1][0] + names
                if path[:1] == ("qir",):
                    path = path[1:]
                stack.append((path, []))
            else:
                if depth_inside == 0:
                    stack[-1][1].append(head + "{")
                depth_inside += 1
            start = i + 1
        elif c == "}":
            if depth_inside > 0:
                depth_inside -= 1
                if depth_inside == 0:
                    stack[-1][1].append("}")
            elif len(stack) > 1:
                path, parts = stack.pop()
                parts.append(text[start:i])
                scopes.setdefault(path, []).append("".join(parts))
            start = i + 1
        i += 1
    stack[0][1].append(text[start:])
    scopes.setdefault(stack[0][0], []).append("".join(stack[0][1]))
    return {path: "\n".join(parts) for path, parts in scopes.items()}


def declares(scopes, namespace, function):
    pattern = re.compile(rf"\b{function}\s*\([^;{{}}]*\)\s*(?:noexcept\s*)?;")
    return pattern.search(scopes.get(namespace, "")) is not None


def defines(scopes, namespace, function):
    """Whether the file defines namespace::function, inside the namespace or qualified."""
    for path, text in scopes.items():
        if path == namespace:
            name = function
        elif namespace[:len(path)] == path and len(namespace) > len(path):
            name = "::".join(namespace[len(path):]) + "::" + function
        else:
            continue
        if re.search(rf"(?<![\w:]){name}\s*\([^;{{}}]*\)\s*(?:noexcept\s*)?\{{\}}", text):
            return True
    return False


def sources(folder):
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            if name.endswith((".hpp", ".cpp")):
                yield os.path.join(root, name)


def check_folder(src, folder):
    faults = []
    table = os.path.join(src, folder, "commands.cpp")
    text = open(table, encoding="utf-8").read()
    code = strip(text)
    line_of = lambda offset: text.count("\n", 0, offset) + 1
    where = os.path.relpath(table, src)
    aliases = {m.group(1): m.group(2) for m in ALIAS.finditer(code)}
    scanned = {path: namespace_scopes(open(path, encoding="utf-8").read()) for path in sources(os.path.join(src, folder))}
    table_at = code.find("BINDINGS[]")
    if table_at < 0:
        return [f"{where}: no BINDINGS[] table"]
    end = code.find("};", table_at)
    read = {m.start() for m in BINDING.finditer(code, table_at, end)}
    for m in ENTRY.finditer(code, table_at, end):
        if m.start() not in read:
            faults.append(f"{where}:{line_of(m.start())}: a binding not written {{\"name\", ns::fn}}")
    for m in BINDING.finditer(code, table_at, end):
        command, target = text[m.start(1):m.end(1)], m.group(2)
        at = f"{where}:{line_of(m.start())}: {command}"
        names = target.split("::")
        if len(names) == 1:
            faults.append(f"{at}: binds {target} unqualified; bind ns::{target}")
            continue
        if len(names) > 2:
            faults.append(f"{at}: binds {target}; bind one namespace and the function (ns::fn)")
            continue
        qualifier, function = names
        if qualifier in aliases:
            faults.append(f"{at}: binds {target} through the alias {qualifier} = {aliases[qualifier]}; "
                          "bind each command by its own namespace")
            continue
        wanted = [(qualifier,), (folder, qualifier)] if qualifier != folder else [(folder,)]
        headers = [(path, ns) for path, scopes in scanned.items() if path.endswith(".hpp")
                   for ns in wanted if declares(scopes, ns, function)]
        if not headers:
            faults.append(f"{at}: {target} is declared in no header of {folder}/")
            continue
        header, namespace = headers[0]
        source = header[:-len(".hpp")] + ".cpp"
        if source in scanned and defines(scanned[source], namespace, function):
            continue
        elsewhere = [os.path.relpath(path, src) for path, scopes in scanned.items()
                     if path != source and defines(scopes, namespace, function)]
        found = f"defined in {', '.join(elsewhere)}" if elsewhere else "defined nowhere in the folder"
        faults.append(f"{at}: {target} is declared in {os.path.relpath(header, src)} but {found}, "
                      f"not in {os.path.relpath(source, src)}")
    return faults


def line_number(fault):
    return int(fault.split(":")[1]) if fault.split(":")[1].isdigit() else 0


def main(src, left_out=()):
    faults = []
    for folder in sorted(os.listdir(src)):
        if folder not in left_out and os.path.isfile(os.path.join(src, folder, "commands.cpp")):
            faults += sorted(check_folder(src, folder), key=line_number)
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
