#!/usr/bin/python3
"""Reads one YAML file with PyYAML's safe loader and prints its tree as typed JSON, the form
the YAML subset reader's tests compare with: ["null"], ["bool", b], ["int", "digits"],
["float", "%.17g"], ["str", s], ["timestamp", iso text], ["seq", [...]], ["map", [[k, v], ...]].
With --bench N it loads the file N times with the C loader and prints the files per second."""
import datetime
import json
import sys
import time

import yaml


def canon(value):
    if value is None:
        return ["null"]
    if isinstance(value, bool):
        return ["bool", value]
    if isinstance(value, int):
        return ["int", str(value)]
    if isinstance(value, float):
        return ["float", "nan" if value != value else format(value, ".17g")]
    if isinstance(value, str):
        return ["str", value]
    if isinstance(value, (datetime.date, datetime.datetime)):
        return ["timestamp", value.isoformat()]
    if isinstance(value, list):
        return ["seq", [canon(v) for v in value]]
    if isinstance(value, dict):
        return ["map", [[canon(k), canon(v)] for k, v in value.items()]]
    raise SystemExit("unexpected type %r" % type(value))


def main():
    if sys.argv[1] == "--bench":
        count = int(sys.argv[2])
        text = open(sys.argv[3], encoding="utf-8").read()
        start = time.perf_counter()
        for _ in range(count):
            yaml.load(text, Loader=yaml.CSafeLoader)
        print(count / (time.perf_counter() - start))
        return
    with open(sys.argv[1], encoding="utf-8") as f:
        print(json.dumps(canon(yaml.safe_load(f))))


main()
