#!/usr/bin/python3
# The content server's stand-in: Python's own http.server over a fixture folder on loopback.
# Usage: content_server.py <folder> <port file> <request log>. The port is written once the
# socket listens; each GET's path is appended to the log as one line. A path whose file has a
# "<file>.endless" beside it is answered with a body that never ends.
import functools
import http.server
import os
import sys

folder, port_file, log_file = sys.argv[1:4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        with open(log_file, "a") as log:
            log.write(self.path + "\n")
        if os.path.exists(os.path.join(folder, self.path.lstrip("/") + ".endless")):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b" " * 65536)
            except (BrokenPipeError, ConnectionResetError):
                return
        super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
