#!/usr/bin/python3
"""Independent reader and writer of the sealed chat history file, for the C++ tests.

  decrypt FILE KEYHEX OUT            check FILE's exact layout, write the plaintext to OUT
  encrypt PLAIN KEYHEX OUT [LABEL]   seal PLAIN's bytes and write a chat file to OUT
  encrypt-pretty PLAIN KEYHEX OUT    the same in the layout the program writes itself

Written from the file format alone (pretty JSON object with one member "chats" holding
"qir-enc-v1:" + base64(nonce(12) | ciphertext | tag(16)), AES-256-GCM, associated data
"qir-chats-v1"); shares no code with the program.
"""
import base64
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PREFIX = "qir-enc-v1:"
LABEL = b"qir-chats-v1"


def die(message):
    sys.stderr.write(message + "\n")
    sys.exit(2)


def decrypt(path, key_hex, out):
    raw = open(path, "rb").read()
    doc = json.loads(raw.decode("utf-8"))
    if not isinstance(doc, dict) or list(doc) != ["chats"]:
        die("not an object with exactly the member chats: %r" % (list(doc) if isinstance(doc, dict) else doc,))
    expected = json.dumps(doc, indent=2).encode("utf-8")
    if raw != expected:
        die("layout differs from two-space pretty JSON without a final newline: %r" % raw[:80])
    text = doc["chats"]
    if not text.startswith(PREFIX):
        die("missing prefix")
    encoded = text[len(PREFIX):]
    blob = base64.b64decode(encoded, validate=True)
    if base64.b64encode(blob).decode("ascii") != encoded:
        die("base64 is not in its standard padded form")
    if len(blob) < 12 + 16:
        die("blob too short")
    plain = AESGCM(bytes.fromhex(key_hex)).decrypt(blob[:12], blob[12:], LABEL)
    with open(out, "wb") as f:
        f.write(plain)


def encrypt(plain_path, key_hex, out, label, pretty=False):
    plain = open(plain_path, "rb").read()
    nonce = os.urandom(12)
    sealed = AESGCM(bytes.fromhex(key_hex)).encrypt(nonce, plain, label)
    chats = PREFIX + base64.b64encode(nonce + sealed).decode("ascii")
    with open(out, "w", encoding="utf-8") as f:
        if pretty:
            f.write(json.dumps({"chats": chats}, indent=2))
        else:
            # A compact layout with an extra member: readers must accept any object.
            f.write(json.dumps({"written_by": "oracle", "chats": chats}, separators=(",", ":")))


def main(argv):
    if len(argv) >= 5 and argv[1] == "decrypt":
        decrypt(argv[2], argv[3], argv[4])
    elif len(argv) >= 5 and argv[1] == "encrypt":
        label = argv[5].encode("ascii") if len(argv) > 5 else LABEL
        encrypt(argv[2], argv[3], argv[4], label)
    elif len(argv) >= 5 and argv[1] == "encrypt-pretty":
        encrypt(argv[2], argv[3], argv[4], LABEL, pretty=True)
    else:
        die(__doc__)


if __name__ == "__main__":
    main(sys.argv)
