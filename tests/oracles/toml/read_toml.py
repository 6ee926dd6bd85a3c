#!/usr/bin/python3
"""Reads a TOML file with Python's own tomllib and prints its data as JSON (dates as text).

Exit status 1 with tomllib's message on standard error when the file is not TOML."""
import json
import sys
import tomllib

try:
    with open(sys.argv[1], "rb") as handle:
        data = tomllib.load(handle)
except tomllib.TOMLDecodeError as error:
    print(error, file=sys.stderr)
    sys.exit(1)
json.dump(data, sys.stdout, default=str, sort_keys=True)
