#!/usr/bin/python3
"""Python's side of the pack-archive checks: the canonical text of a JSON value, Ed25519
signing and checking of signed archives, and lower-casing of text.

  pack_oracle.py canonical <json file>                         canonical bytes on stdout
  pack_oracle.py verify <signed file>                          "valid" or "invalid"
  pack_oracle.py sign <seed hex> <json file> <signer> <time>   a signed archive on stdout
  pack_oracle.py lower <json file of a list of texts>          the list lower-cased, as JSON
"""
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode('utf-8')


def load(path):
    with open(path, encoding='utf-8') as f:
        return json.load(f)


def main(args):
    command = args[0]
    if command == 'canonical':
        sys.stdout.buffer.write(canonical(load(args[1])))
    elif command == 'verify':
        archive = load(args[1])
        key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(archive['public_key']))
        try:
            key.verify(bytes.fromhex(archive['signature']), canonical(archive['content']))
            print('valid')
        except InvalidSignature:
            print('invalid')
    elif command == 'sign':
        key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(args[1]))
        content = load(args[2])
        public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        archive = {
            'format': 'qirpack-signed-v1',
            'content': content,
            'signature': key.sign(canonical(content)).hex(),
            'public_key': public.hex(),
            'signer': args[3],
            'signed_at': args[4],
        }
        sys.stdout.buffer.write(json.dumps(archive, indent=2, ensure_ascii=False).encode('utf-8'))
    elif command == 'lower':
        sys.stdout.buffer.write(json.dumps([text.lower() for text in load(args[1])], ensure_ascii=False).encode('utf-8'))
    else:
        sys.exit('unknown command ' + command)


if __name__ == '__main__':
    main(sys.argv[1:])
