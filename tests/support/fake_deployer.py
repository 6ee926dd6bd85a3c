#!/usr/bin/python3
"""A stand-in for the local deploy service, for tests only.

It listens on 127.0.0.1 (a free port, printed as the first line), answers POST /deploy and
GET /deploy/<id> from a script, and records every request. Commands arrive on standard input,
one JSON object a line, each answered with one line:
  {"op": "script", "post": REPLY, "polls": [REPLY, ...], "after": REPLY}
      REPLY is {"status": int, "body": any JSON or text} or {"drop": true} (the connection is
      closed without an answer); polls are used in order, then "after" for every later poll.
  {"op": "requests"}  -> {"requests": [{"method", "path", "headers": {...}, "body"}, ...]}
  {"op": "count"}     -> {"count": how many requests were recorded}
"""
import http.server
import json
import socket
import sys
import threading

lock = threading.Lock()
script = {"post": {"status": 200, "body": {"job_id": "d1"}}, "polls": [], "after": {"status": 200, "body": {"status": "RUNNING"}}}
requests = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, planned):
        if planned.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        body = planned.get("body", "")
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(planned.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        with lock:
            requests.append({"method": self.command, "path": self.path, "headers": dict(self.headers.items()), "body": body})

    def do_POST(self):
        self.record()
        with lock:
            planned = script["post"] if self.path == "/deploy" else {"status": 404, "body": "not found"}
        self.reply(planned)

    def do_GET(self):
        self.record()
        with lock:
            if script["polls"]:
                planned = script["polls"].pop(0)
            else:
                planned = script["after"]
        self.reply(planned)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    for line in sys.stdin:
        command = json.loads(line)
        if command["op"] == "script":
            with lock:
                script["post"] = command.get("post", script["post"])
                script["polls"] = list(command.get("polls", []))
                script["after"] = command.get("after", script["after"])
            print(json.dumps({"ok": True}), flush=True)
        elif command["op"] == "requests":
            with lock:
                print(json.dumps({"requests": requests}), flush=True)
        elif command["op"] == "count":
            with lock:
                print(json.dumps({"count": len(requests)}), flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
