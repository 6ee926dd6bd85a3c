#!/usr/bin/python3
"""The plan fingerprint of a preset preview, computed from its byte layout.

Usage: plan_fingerprint.py <repository folder> <pack id> <file holding the preview reply>.
The old fingerprint of each file is taken from the file on disk, not from the
reply, so a reply that misreports a file's current bytes gives another fingerprint.
"""
import hashlib
import json
import os
import sys

STATUS = {"new": "New", "same": "Same", "update": "Update", "conflict": "Conflict", "merge": "Merge", "blocked": "Blocked"}


def old_sha(repository, relative):
    path = os.path.join(repository, relative)
    if os.path.islink(path) or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    repository, pack_id = sys.argv[1], sys.argv[2]
    with open(sys.argv[3], encoding="utf-8") as f:
        preview = json.load(f)
    preset = preview["preset"]
    out = bytearray()
    for part in (pack_id, preset["id"], preset["version"], preview["workspace"]):
        out += part.encode() + b"\0"
    for item in preview["files"]:
        old = old_sha(repository, item["path"]) if item["status"] != "blocked" else item["old_sha256"]
        out += item["path"].encode() + b"\0" + STATUS[item["status"]].encode() + b"\0"
        out += (old or "-").encode() + b"\0" + item["new_sha256"].encode() + b"\n"
    if preview["project_yml"] is not None:
        for added in preview["project_yml"]["added"]:
            out += b"+" + added["key"].encode() + b"\0" + added["command"].encode() + b"\n"
    print(hashlib.sha256(bytes(out)).hexdigest())


main()
