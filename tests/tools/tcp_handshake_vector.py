#!/usr/bin/env python3
"""Independent vectors for the direct-TCP handshake and record framing.

Written from the wire description alone (struct + hmac from the Python standard library), so the C++ encoder is
checked against something that does not share its code. Prints JSON; the stored copy is
tests/data/transport_handshake_vectors.json (regenerate with: tcp_handshake_vector.py > that file).
"""
import base64
import hashlib
import hmac
import json
import struct


def handshake(key: bytes, task_id: str, nonce: bytes) -> bytes:
    ident = task_id.encode("utf-8")
    header = b"MRBL" + struct.pack(">HH", 4, len(ident)) + nonce
    mac = hmac.new(key, header + ident, hashlib.sha256).digest()
    return header + ident + mac


def record(sequence: int, payload: bytes) -> bytes:
    return struct.pack(">IQ", len(payload), sequence) + payload


def main() -> None:
    cases = []
    key = bytes(range(32))
    nonce = bytes(range(0xA0, 0xB0))
    for task_id in ["task-1", "d\u00e9j\u00e0-vu-\u4efb\u52a1", "x" * 1024]:
        cases.append({
            "keyHex": key.hex(),
            "nonceHex": nonce.hex(),
            "taskId": task_id,
            "handshakeHex": handshake(key, task_id, nonce).hex(),
        })
    key2 = hashlib.sha256(b"marrobel-vector-key").digest()
    nonce2 = hashlib.sha256(b"marrobel-vector-nonce").digest()[:16]
    cases.append({
        "keyHex": key2.hex(),
        "nonceHex": nonce2.hex(),
        "taskId": "0b8f3c1e-5d6a-4f7b-9c2d-1e3f5a7b9c0d",
        "handshakeHex": handshake(key2, "0b8f3c1e-5d6a-4f7b-9c2d-1e3f5a7b9c0d", nonce2).hex(),
    })
    records = {
        "readyHex": record(0, bytes([5]) + struct.pack(">IQ", 8, 33554432)).hex(),
        "endAsSixthHex": record(5, bytes([7])).hex(),
        "startHex": record(0, bytes([6]) + struct.pack(">IQQ", 3, 100, 4096)).hex(),
        "receiptHex": record(2, bytes([3]) + struct.pack(">I", 7) + hashlib.sha256(b"abc").digest()).hex(),
    }
    offer_key = base64.urlsafe_b64encode(key).decode("ascii").rstrip("=")
    print(json.dumps({"handshakes": cases, "records": records, "offerKeyText": offer_key}, indent=2,
                     ensure_ascii=False))


if __name__ == "__main__":
    main()
