#!/usr/bin/python3
"""Raw HTTP requests to the local MCP gateway, each on a connection of its own, and the raw
bytes that came back: the test compares them byte for byte.

usage: gateway_raw.py PORT CASES_FILE
CASES_FILE holds a JSON list of cases {"chunks": [base64 text, ...], "source": address or
null}. The chunks are sent one by one with a pause between them, so that the gateway reads
each apart; "close_after" ends the sending side after the last chunk. For each case one JSON
line is printed: {"reply": base64 of every byte read until the gateway closed, "reset": true
when the connection was reset instead}."""
import base64
import json
import socket
import sys
import time

port = int(sys.argv[1])
with open(sys.argv[2], encoding="utf-8") as f:
    cases = json.load(f)

for case in cases:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(30)
    if case.get("source"):
        sock.bind((case["source"], 0))
    sock.connect(("127.0.0.1", port))
    reset = False
    received = b""
    try:
        chunks = [base64.b64decode(c) for c in case["chunks"]]
        for i, chunk in enumerate(chunks):
            if i > 0:
                time.sleep(0.2)
            sock.sendall(chunk)
        if case.get("close_after"):
            sock.shutdown(socket.SHUT_WR)
        while True:
            data = sock.recv(65536)
            if not data:
                break
            received += data
    except (ConnectionResetError, BrokenPipeError):
        reset = True
    finally:
        sock.close()
    print(json.dumps({"reply": base64.b64encode(received).decode("ascii"), "reset": reset}), flush=True)
