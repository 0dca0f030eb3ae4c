#!/usr/bin/env python3
"""Fingerprint vectors written from the format's description alone (not from the C++ code).

Content of a file of size n: byte i is (i * 31 + 7) % 251. Prints one C++ table row per size:
{size, "sample-sha256-v3:...", "probe-sha256-v1:..."}.
"""
import hashlib
import struct


def content(n):
    return bytes((i * 31 + 7) % 251 for i in range(n))


def fingerprint(data, sample, offsets, prefix):
    s = len(data)
    hashed = struct.pack(">Q", s)
    for offset in sorted(set(offsets)):
        chunk = data[offset:offset + min(sample, s - offset)]
        hashed += struct.pack(">QQ", offset, len(chunk)) + chunk
    return prefix + hashlib.sha256(hashed).hexdigest()


def sample_fp(data):
    s = len(data)
    middle = max(0, int((s - 65536) / 2))  # truncation toward zero
    return fingerprint(data, 65536, [0, middle, max(0, s - 65536)], "sample-sha256-v3:")


def probe_fp(data):
    s = len(data)
    return fingerprint(data, 4096, [0, max(0, s - 4096)], "probe-sha256-v1:")


for n in [0, 1, 100, 4096, 5000, 65535, 65536, 65537, 131071, 131072, 131073, 200000]:
    data = content(n)
    print('    {%d, "%s",\n     "%s"},' % (n, sample_fp(data), probe_fp(data)))
