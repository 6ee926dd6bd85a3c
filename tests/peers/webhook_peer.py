#!/usr/bin/python3
"""A webhook endpoint on 127.0.0.1 for tests: records every request (raw request line,
headers in the order sent, body) as one JSON line and answers scripted statuses.

usage: webhook_peer.py STATUSES LOG_FILE PORT_FILE [HOST [LOCATION]]
STATUSES is a comma-separated list ("500,500,200"); the last one repeats. HOST is the loopback
address to listen on (127.0.0.1); a LOCATION goes out as the Location header of every answer."""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

statuses = [int(s) for s in sys.argv[1].split(",")]
log_path, port_path = sys.argv[2], sys.argv[3]
host = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
location = sys.argv[5] if len(sys.argv) > 5 else None
lock = threading.Lock()
served = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        global served
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        with lock:
            status = statuses[min(served, len(statuses) - 1)]
            served += 1
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"request_line": self.requestline, "headers": list(self.headers.items()),
                                      "body": body, "status": status}) + "\n")
        reply = f"status {status}".encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(reply)))
        if location:
            self.send_header("Location", location)
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer((host, 0), Handler)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_path + ".tmp", port_path)
server.serve_forever()
