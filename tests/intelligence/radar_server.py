#!/usr/bin/python3
# The radar's outside world on loopback: Python's own http.server over a fixture folder, plus
# redirect chains, a redirect to a local file and an endless page.
# Usage: radar_server.py <folder> <port file> <request log>. The port is written once the
# socket listens; each GET is logged as one line: the path, a tab, the User-Agent ("-" when none).
# The same pages are served on 127.0.0.2 as well, on a port of their own.
#   /hop/N          redirects N more times, then to /page.html
#   /to-file        redirects to file:///etc/hostname
#   /to-local       redirects to /page.html on 127.0.0.2
#   /endless        an HTML body of 6 MiB
import functools
import http.server
import os
import sys
import threading

folder, port_file, log_file = sys.argv[1:4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        with open(log_file, "a") as log:
            log.write(f"{self.path}\t{self.headers.get('User-Agent', '-')}\n")
        if self.path.startswith("/hop/"):
            left = int(self.path[len("/hop/"):])
            return self.redirect("/page.html" if left == 0 else f"/hop/{left - 1}")
        if self.path == "/to-file":
            return self.redirect("file:///etc/hostname")
        if self.path == "/to-local":
            return self.redirect(f"http://127.0.0.2:{other.server_address[1]}/page.html")
        if self.path == "/endless":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(6 * 1024 * 1024))
            self.end_headers()
            chunk = b"<p>more</p>" * 1024
            sent = 0
            try:
                while sent < 6 * 1024 * 1024:
                    piece = chunk[: 6 * 1024 * 1024 - sent]
                    self.wfile.write(piece)
                    sent += len(piece)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        super().do_GET()

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


other = http.server.ThreadingHTTPServer(("127.0.0.2", 0), functools.partial(Handler, directory=folder))
threading.Thread(target=other.serve_forever, daemon=True).start()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
