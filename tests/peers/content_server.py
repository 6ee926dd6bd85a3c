#!/usr/bin/python3
# A stand-in for the content server: Python's http.server over a fixture folder on loopback.
# It prints its port, then serves until its standard input closes. Each request's path is
# appended to "requests.log" beside the folder. A file with a ".cut" file beside it is
# announced whole but sent only in half, and the connection then closes.
import http.server
import os
import sys
import threading

root = os.path.abspath(sys.argv[1])
log = os.path.join(os.path.dirname(root), "requests.log")


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log, "a") as out:
            out.write(self.path + "\n")
        path = self.translate_path(self.path)
        if os.path.isfile(path) and os.path.exists(path + ".cut"):
            body = open(path, "rb").read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
