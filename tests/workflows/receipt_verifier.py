#!/usr/bin/python3
"""A work receipt's check written from the receipt's description alone, with
python3-cryptography: the version label and the members run_id, pack_id, procedure_id,
status, step_count (decimal), finished_at and output_hash, in that order, joined by "|",
signed with Ed25519 under the receipt's public_key.

  receipt_verifier.py <version label> <receipt json file>    "valid" or "invalid"
"""
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

SIGNED = ('run_id', 'pack_id', 'procedure_id', 'status', 'step_count', 'finished_at', 'output_hash')


def receipt_text(label, receipt):
    fields = [label] + [str(receipt[name]) for name in SIGNED]
    return '|'.join(fields).encode('utf-8')


def main(label, path):
    with open(path, encoding='utf-8') as f:
        receipt = json.load(f)
    try:
        key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(receipt['public_key']))
        key.verify(bytes.fromhex(receipt['signature']), receipt_text(label, receipt))
        print('valid')
    except (InvalidSignature, ValueError):
        print('invalid')


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
