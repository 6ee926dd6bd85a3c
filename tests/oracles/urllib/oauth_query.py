"""Percent-encoding and query lookup of the loopback sign-in, written with urllib.parse.

argv[1] is a JSON object {"encode": [texts], "lookup": [[request line, name], ...]}; prints
{"encode": [encoded], "lookup": [value or null]}.
"""
import json
import sys
from urllib.parse import quote, unquote_plus


def lookup(line, name):
    words = line.split()
    if len(words) < 2 or "?" not in words[1]:
        return None
    query = words[1].split("?", 1)[1]
    for segment in query.split("&"):
        if "=" not in segment:
            continue
        key, value = segment.split("=", 1)
        if key == name:
            return unquote_plus(value, errors="replace")
    return None


cases = json.loads(sys.argv[1])
print(json.dumps({
    "encode": [quote(text, safe="") for text in cases["encode"]],
    "lookup": [lookup(line, name) for line, name in cases["lookup"]],
}))
