"""A content server for the speech-model download tests: serves FOLDER on a loopback port,
after writing the fixture archives into it with tarfile. Prints "PORT <n>", then one line
"GET <path>" per request. A request for hold.tar.gz waits until FOLDER/release exists; one
for endless.tar.gz is answered with a body that never ends."""
import http.server
import io
import os
import sys
import tarfile
import time

folder = sys.argv[1]


def add_file(tar, name, data=b"model bytes"):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    tar.addfile(info, io.BytesIO(data))


def add_dir(tar, name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    tar.addfile(info)


def add_special(tar, name, kind, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    tar.addfile(info)


def archive(name, build):
    with tarfile.open(os.path.join(folder, name), "w:gz") as tar:
        build(tar)


archive("folder.tar.gz", lambda t: (add_dir(t, "whisper-tiny"), add_file(t, "whisper-tiny/tokens.txt"),
                                   add_file(t, "whisper-tiny/encoder.int8.onnx")))
archive("loose.tar.gz", lambda t: (add_file(t, "tokens.txt"), add_file(t, "encoder.int8.onnx")))
archive("nocheck.tar.gz", lambda t: add_file(t, "readme.txt"))
archive("dotdot.tar.gz", lambda t: (add_file(t, "tokens.txt"), add_file(t, "../escaped.txt")))
archive("absolute.tar.gz", lambda t: (add_file(t, "tokens.txt"), add_file(t, "/tmp/qir-model-absolute.txt")))
archive("symlink.tar.gz", lambda t: (add_special(t, "tokens.txt", tarfile.SYMTYPE, "/etc/passwd"),))
archive("hardlink.tar.gz", lambda t: (add_file(t, "a.txt"), add_special(t, "tokens.txt", tarfile.LNKTYPE, "a.txt")))
archive("fifo.tar.gz", lambda t: (add_file(t, "tokens.txt"), add_special(t, "pipe", tarfile.FIFOTYPE)))
archive("big.tar.gz", lambda t: (add_file(t, "tokens.txt", b"\0" * 100_000),))
archive("hold.tar.gz", lambda t: add_file(t, "tokens.txt"))
with open(os.path.join(folder, "speaker.onnx"), "wb") as f:
    f.write(b"speaker model")


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def do_GET(self):
        print("GET " + self.path, flush=True)
        if self.path.endswith("/hold.tar.gz"):
            while not os.path.exists(os.path.join(folder, "release")):
                time.sleep(0.01)
        if self.path.endswith("/endless.tar.gz"):
            self.send_response(200)
            self.send_header("Content-Type", "application/gzip")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"\0" * 65536)
            except (BrokenPipeError, ConnectionResetError):
                return
        prefix = "/qir-desktop/models/"
        if self.path.startswith(prefix):
            self.path = "/" + self.path[len(prefix):]
        super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
