#!/usr/bin/python3
"""A peer written independently of the C++ code, from the protocol's description only.

It connects to a device's "/ws" endpoint, says a signed hello, checks the signed hello_ack, sends a signed
ping and a signed task_control, offers a 300-file task in two manifest pages and waits for manifest_received.
It verifies every message it receives: Ed25519 over the canonical JSON (keys sorted, no whitespace), key id =
base64url(SHA-256(public key)), signature time within 300 s.

Usage: independent_peer.py PORT EXPECTED_INSTANCE_ID
Prints one JSON line {"ok": true, ...} and exits 0 on success; exits 1 with a reason otherwise.
Needs Debian's python3-cryptography and python3-websockets.
"""

import asyncio
import base64
import hashlib
import json
import os
import struct
import sys
import time

import websockets
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def canonical(value) -> bytes:
    # The protocol's keys are ASCII, so sorting by code point is sorting by UTF-16 code unit.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


class Identity:
    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        raw = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.public_key = b64url(raw)
        self.key_id = b64url(hashlib.sha256(raw).digest())

    def sign(self, message: dict) -> str:
        envelope = {"service": "marrobel-peer", "protocolVersion": 1}
        envelope.update(message)
        block = {
            "algorithm": "Ed25519",
            "publicKey": self.public_key,
            "keyId": self.key_id,
            "signedAt": int(time.time() * 1000),
            "nonce": b64url(os.urandom(18)),
        }
        envelope["authentication"] = block
        signature = self.key.sign(canonical(envelope))
        envelope["authentication"] = dict(block, signature=b64url(signature))
        return json.dumps(envelope)


def verify(message: dict) -> str:
    assert message.get("service") == "marrobel-peer", message
    assert message.get("protocolVersion") == 1, message
    auth = message["authentication"]
    assert auth["algorithm"] == "Ed25519"
    public = b64url_decode(auth["publicKey"])
    assert len(public) == 32
    assert b64url(hashlib.sha256(public).digest()) == auth["keyId"], "key id is not the public key's"
    assert abs(time.time() * 1000 - auth["signedAt"]) <= 300_000, "signature time out of window"
    unsigned = dict(message)
    unsigned["authentication"] = {k: v for k, v in auth.items() if k != "signature"}
    Ed25519PublicKey.from_public_bytes(public).verify(b64url_decode(auth["signature"]), canonical(unsigned))
    return auth["publicKey"]


def manifest_digest(task_id: str, files: list) -> str:
    out = bytearray()

    def add_string(text: str):
        data = text.encode()
        out.extend(struct.pack(">Q", len(data)))
        out.extend(data)

    def add_integer(value: int):
        out.extend(struct.pack(">Q", value & 0xFFFFFFFFFFFFFFFF))

    add_string("marrobel-manifest-v2")
    add_string(task_id)
    add_integer(len(files))
    for index, item in enumerate(files):
        add_integer(index)
        add_string(item["id"])
        add_string(item["name"])
        add_integer(item["size"])
        add_string(item["mimeType"])
        add_integer(item["modifiedAt"])
    return hashlib.sha256(out).hexdigest()


async def run(port: int, expected_instance: str) -> dict:
    me = Identity()
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None) as ws:
        async def receive(wanted: str) -> dict:
            while True:
                message = json.loads(await asyncio.wait_for(ws.recv(), 10))
                verify(message)
                if message.get("type") == wanted:
                    return message

        hello = {
            "type": "hello", "instanceId": "py-peer", "deviceKey": me.key_id, "identityPublicKey": me.public_key,
            "name": "Python peer", "platform": "Linux", "browser": "", "webSocketPort": 9, "onlineSince": None,
            "capabilities": {"resume": True},
        }
        await ws.send(me.sign(hello))
        ack = await receive("hello_ack")
        signer = verify(ack)
        assert ack["identityPublicKey"] == signer, "hello_ack announces another key than its signer's"
        assert ack["instanceId"] == expected_instance, ack["instanceId"]

        await ws.send(me.sign({"type": "ping", "sentAt": 42}))
        pong = await receive("pong")
        assert pong["sentAt"] == 42

        await ws.send(me.sign({"type": "task_control", "taskId": "py-task", "action": "pause"}))

        task_id = "mx1k2-py1"
        files = [{"id": f"{task_id}-{i}", "name": f"photo-{i}.jpg", "size": 1000 + i, "mimeType": "image/jpeg",
                  "modifiedAt": 1700000000000 + i} for i in range(300)]
        digest = manifest_digest(task_id, files)
        header = {
            "taskId": task_id, "createdAt": "2026-12-16T10:00:00.000", "senderName": "Python peer",
            "senderInstanceId": "py-peer", "destinationInstanceId": expected_instance,
            "totalBytes": sum(f["size"] for f in files), "resume": False, "manifestDigest": digest,
            "fileCount": len(files), "pageCount": 2, "livePhotoDigest": True, "deliveryMode": "immediate",
            "destinationFolderId": None, "destinationFolderName": None,
        }
        await ws.send(me.sign({"type": "transfer_offer", "task": header}))
        for page in (1, 0):  # pages may arrive in any order
            items = []
            for index in range(page * 250, min(len(files), page * 250 + 250)):
                item = {"index": index}
                item.update(files[index])
                item.update({"sha256": "", "fingerprint": "", "sourceDisposition": "available",
                             "relativePath": None, "resourceGroupId": None, "resourceRole": None})
                items.append(item)
            await ws.send(me.sign({"type": "manifest_page", "taskId": task_id, "manifestDigest": digest,
                                   "pageIndex": page, "startIndex": page * 250, "items": items}))
        received = await receive("manifest_received")
        assert received["taskId"] == task_id and received["manifestDigest"] == digest, received
        return {"ok": True, "publicKey": me.public_key, "deviceKey": me.key_id, "digest": digest}


def main() -> int:
    try:
        result = asyncio.run(run(int(sys.argv[1]), sys.argv[2]))
    except Exception as error:  # the reason is the test's failure message
        print(json.dumps({"ok": False, "error": repr(error)}))
        return 1
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
