#!/usr/bin/python3
"""Zip bundles for the bundle-import tests.

  make_bundle.py <out.zip> <entries.json>

The entries file is {"entries": [{"name": ..., "method": ..., one of "text", "file", "zeros"}]}.
Methods "stored", "deflate", "bzip2" and "lzma" are written by Python's zipfile. Methods
"xz" (Python's lzma in the XZ format, method 95) and "zstd" (the zstd tool, method 93) are
not, so a bundle that uses either is written here entry by entry, the other entries stored.
"""
import json
import lzma
import struct
import subprocess
import sys
import zipfile
import zlib

ZIPFILE_METHODS = {
    'stored': zipfile.ZIP_STORED,
    'deflate': zipfile.ZIP_DEFLATED,
    'bzip2': zipfile.ZIP_BZIP2,
    'lzma': zipfile.ZIP_LZMA,
}
CRAFTED_METHODS = {'stored': 0, 'zstd': 93, 'xz': 95}


def entry_bytes(entry):
    if 'text' in entry:
        return entry['text'].encode('utf-8')
    if 'file' in entry:
        with open(entry['file'], 'rb') as f:
            return f.read()
    return bytes(entry['zeros'])


def compress(method, data):
    if method == 'xz':
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    if method == 'zstd':
        return subprocess.run(['zstd', '-q', '-c', '-'], input=data, capture_output=True, check=True).stdout
    return data


def write_crafted(out, entries):
    body = b''
    directory = b''
    for entry in entries:
        data = entry_bytes(entry)
        method = entry.get('method', 'stored')
        packed = compress(method, data)
        name = entry['name'].encode('utf-8')
        crc = zlib.crc32(data)
        offset = len(body)
        # version 6.3, flag 0x800 (UTF-8 name), a fixed time and date
        body += struct.pack('<IHHHHHIIIHH', 0x04034B50, 63, 0x800, CRAFTED_METHODS[method], 0, 0x21, crc, len(packed), len(data),
                            len(name), 0) + name + packed
        directory += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, 63, 63, 0x800, CRAFTED_METHODS[method], 0, 0x21, crc, len(packed),
                                 len(data), len(name), 0, 0, 0, 0, 0, offset) + name
    end = struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, len(entries), len(entries), len(directory), len(body), 0)
    with open(out, 'wb') as f:
        f.write(body + directory + end)


def main(out, entries_path):
    with open(entries_path, encoding='utf-8') as f:
        entries = json.load(f)['entries']
    if any(e.get('method') in ('xz', 'zstd') for e in entries):
        write_crafted(out, entries)
        return
    with zipfile.ZipFile(out, 'w') as bundle:
        for entry in entries:
            bundle.writestr(entry['name'], entry_bytes(entry), compress_type=ZIPFILE_METHODS[entry.get('method', 'stored')])


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
