#!/usr/bin/python3
"""Asks /health of 127.0.0.1:8787 twice a second until killed; writes the slowest answer, the failures, and
when (epoch seconds) the slowest ten answers came.
Usage: probe_health.py <figures file>"""
import json
import os
import socket
import sys
import time

path = sys.argv[1]
figures = {"probes": 0, "failures": 0, "slowest_ms": 0.0, "slowest_at": []}
while True:
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", 8787), timeout=2) as connection:
            connection.sendall(b"GET /health HTTP/1.0\r\n\r\n")
            answer = b""
            while chunk := connection.recv(4096):
                answer += chunk
        ok = b'"ok":true' in answer
    except OSError:
        ok = False
    elapsed = (time.monotonic() - start) * 1000
    figures["probes"] += 1
    if ok:
        figures["slowest_ms"] = max(figures["slowest_ms"], round(elapsed, 1))
        slowest = figures["slowest_at"] + [[round(time.time() - elapsed / 1000, 1), round(elapsed, 1)]]
        figures["slowest_at"] = sorted(slowest, key=lambda probe: -probe[1])[:10]
    else:
        figures["failures"] += 1
    # Whole or not at all: the figures are read while the probe runs.
    with open(path + ".new", "w") as out:
        json.dump(figures, out)
    os.replace(path + ".new", path)
    time.sleep(0.5)
