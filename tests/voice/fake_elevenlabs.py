"""A stand-in for the ElevenLabs API on a loopback port, for the cloud speech tests.

  fake_elevenlabs.py FOLDER [PORT]

Prints "PORT <n>", then one JSON line per request: method, path, the headers in the order they
came, and the body: a JSON body as parsed, a multipart body as Python's email parser reads it
(each part's name, filename, type and the SHA-256 and length of its bytes, in order).
Answers from FOLDER/reply.json when it exists ({"status", "content_type", "body"} or
{"status", "content_type", "body_file"}), read at each request; otherwise a speech request gets
FOLDER/speech.mp3 and a clone request {"voice_id": "cloned-voice-1"}."""
import email
import email.policy
import hashlib
import http.server
import json
import os
import sys

folder = sys.argv[1]
port = int(sys.argv[2]) if len(sys.argv) > 2 else 0


def parse_multipart(content_type, body):
    message = email.message_from_bytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body, policy=email.policy.HTTP)
    parts = []
    for part in message.iter_parts():
        data = part.get_payload(decode=True) or b""
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get_content_type(),
            "sha256": hashlib.sha256(data).hexdigest(),
            "size": len(data),
            "text": data.decode("utf-8", "replace") if part.get_filename() is None else None,
        })
    return parts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        record = {"method": "POST", "path": self.path, "headers": [[k, v] for k, v in self.headers.items()], "length": length}
        content_type = self.headers.get("Content-Type", "")
        if content_type.startswith("multipart/form-data"):
            record["form"] = parse_multipart(content_type, body)
        else:
            try:
                record["json"] = json.loads(body)
            except ValueError:
                record["raw"] = body.decode("utf-8", "replace")
        print(json.dumps(record), flush=True)

        status, kind, payload = 200, "application/json", b""
        reply_file = os.path.join(folder, "reply.json")
        if os.path.exists(reply_file):
            with open(reply_file) as f:
                reply = json.load(f)
            status = reply.get("status", 200)
            kind = reply.get("content_type", "application/json")
            if "body_file" in reply:
                with open(reply["body_file"], "rb") as f:
                    payload = f.read()
            else:
                payload = reply.get("body", "").encode()
        elif self.path.startswith("/v1/text-to-speech/"):
            kind = "audio/mpeg"
            with open(os.path.join(folder, "speech.mp3"), "rb") as f:
                payload = f.read()
        else:
            payload = json.dumps({"voice_id": "cloned-voice-1"}).encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
