#!/usr/bin/python3
"""A hostile client on the local network, run against one real program (Debian packages only).

Usage: hostile_client.py <target address> <local address> <own figures file>
Opens idle connections, slowloris requests, WebSocket hellos of fresh identities and of one identity many
times, unfinished manifest offers whose pages trickle in, and discover/announcement datagrams: spoofed from
outside the subnet, with garbage keys and with valid keys. Writes what it saw as JSON lines to the figures
file.
"""
import asyncio
import json
import os
import random
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "unit", "peer"))
import websockets  # noqa: E402
from independent_peer import Identity  # noqa: E402

target, local, figures_path = sys.argv[1], sys.argv[2], sys.argv[3]
HTTP, DISCOVERY = 8787, 8788
figures = {}


def note(key, value):
    figures[key] = value
    with open(figures_path, "w") as out:
        json.dump(figures, out)


def announcement(kind, identity, instance_id, port=9, pairable=False):
    return {"type": kind, "service": "marrobel-peer", "protocolVersion": 1, "instanceId": instance_id,
            "deviceKey": identity.key_id, "identityPublicKey": identity.public_key, "name": "Hostile",
            "platform": "Linux", "browser": "", "webSocketPort": port, "onlineSince": None,
            "capabilities": {"standaloneTrustedPairing": pairable}}


async def idle(count):
    held = []
    for _ in range(count):
        try:
            held.append(await asyncio.open_connection(target, HTTP))
        except OSError:
            pass
    note("idle_opened", len(held))
    return held


async def slowloris(count, seconds):
    async def one():
        try:
            reader, writer = await asyncio.open_connection(target, HTTP)
            writer.write(b"GET /health HTTP/1.1\r\n")
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                writer.write(b"X")
                await writer.drain()
                await asyncio.sleep(2)
            return 0
        except (OSError, ConnectionError):
            return 1  # closed by the program
    closed = sum(await asyncio.gather(*(one() for _ in range(count))))
    note("slowloris_closed", closed)


async def hello(identity, instance_id):
    ws = await websockets.connect(f"ws://{target}:{HTTP}/ws", max_size=None, open_timeout=20)
    await ws.send(identity.sign(announcement("hello", identity, instance_id)))
    return ws


async def identities(count):
    sockets = []
    for i in range(count):
        try:
            sockets.append(await hello(Identity(), f"hostile-{i}"))
        except Exception:
            pass
    note("fresh_identities_opened", len(sockets))
    # One identity many times: only a few of its connections stay.
    same = Identity()
    many = []
    for _ in range(20):
        try:
            many.append(await hello(same, "hostile-same"))
        except Exception:
            pass
    await asyncio.sleep(2)
    note("same_identity_open", sum(1 for ws in many if ws.close_code is None))
    return sockets + many


async def offers(connections, per_connection, seconds):
    async def one(c):
        me = Identity()
        try:
            ws = await hello(me, f"offerer-{c}")
        except Exception:
            return 0
        digest = "a" * 64
        try:
            for t in range(per_connection):
                header = {"taskId": f"mx1k2-h{c}x{t}", "createdAt": "2026-12-16T10:00:00.000",
                          "senderName": "H", "senderInstanceId": f"offerer-{c}", "destinationInstanceId": "x",
                          "totalBytes": 1, "resume": False, "manifestDigest": digest, "fileCount": 100000,
                          "pageCount": 400, "livePhotoDigest": True, "deliveryMode": "immediate",
                          "destinationFolderId": None, "destinationFolderName": None}
                await ws.send(me.sign({"type": "transfer_offer", "task": header}))
        except websockets.ConnectionClosed:
            # The program may drop a flooding peer at any point; that is its defence, not a failure here.
            return 0
        rejected = 0
        end = time.monotonic() + seconds
        page = 0
        while time.monotonic() < end and ws.close_code is None:
            for t in range(per_connection):
                items = [{"index": page * 250 + i, "id": f"f{c}-{t}-{page}-{i}-" + "x" * 200,
                          "name": "n" * 200 + ".jpg", "size": 1, "mimeType": "image/jpeg",
                          "modifiedAt": 1700000000000, "sha256": "", "fingerprint": "",
                          "sourceDisposition": "available", "relativePath": None, "resourceGroupId": None,
                          "resourceRole": None} for i in range(250)]
                try:
                    await ws.send(me.sign({"type": "manifest_page", "taskId": f"mx1k2-h{c}x{t}",
                                           "manifestDigest": digest, "pageIndex": page,
                                           "startIndex": page * 250, "items": items}))
                except websockets.ConnectionClosed:
                    break
            page += 1
            try:
                while True:
                    message = json.loads(await asyncio.wait_for(ws.recv(), 3))
                    rejected += message.get("type") == "manifest_rejected"
            except (asyncio.TimeoutError, websockets.ConnectionClosed):
                pass
        return rejected
    rejected = await asyncio.gather(*(one(c) for c in range(connections)))
    note("offers_rejected", sum(rejected))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    return ~(total + (total >> 16)) & 0xFFFF


def spoofed(raw, source, payload):
    udp = struct.pack("!HHHH", random.randint(1024, 65535), DISCOVERY, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), random.randint(0, 65535), 0, 64,
                         socket.IPPROTO_UDP, 0, socket.inet_aton(source), socket.inet_aton(target))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    raw.sendto(header + udp, (target, 0))


async def discovers(count):
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setblocking(False)
    valid = Identity()
    good = json.dumps(announcement("discover", valid, "hostile-discover")).encode()
    garbage = announcement("discover", valid, "hostile-garbage")
    garbage["identityPublicKey"] = "garbage"
    garbage = json.dumps(garbage).encode()
    sent = 0
    for i in range(count):
        kind = i % 4
        try:
            if kind == 0:
                udp.sendto(garbage, (target, DISCOVERY))
            elif kind == 1:
                udp.sendto(good, (target, DISCOVERY))
            else:  # from outside the subnet, as the datagram claims
                spoofed(raw, f"198.51.{random.randint(0, 255)}.{random.randint(1, 254)}", good)
            sent += 1
        except OSError:
            pass
        if i % 1000 == 999:
            await asyncio.sleep(0.05)
    note("discovers_sent", sent)


async def flips():
    """While the peer table has room (later the fresh identities fill it, and new records are dropped):
    pairable peers that announce themselves from outside the subnet, which the program must not dial; then
    pairable peers announced from inside and from outside by turns for a few seconds (their identifiers sort
    before the program's, so it dials them from a timer, between datagrams): a dial goes where the record
    stood when it was checked, never where a later announcement moved it."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(50):
        message = json.dumps(announcement("peer", Identity(), f"zz-outside-{i}", 8787, True)).encode()
        spoofed(raw, f"203.0.113.{i + 1}", message)
    messages = [json.dumps(announcement("peer", Identity(), f"aa-flip-{i}", 9, True)).encode() for i in range(10)]
    for i in range(6000):
        message = messages[i % 10]
        try:
            if (i // 10) % 2 == 0:
                udp.sendto(message, (target, DISCOVERY))
            else:
                spoofed(raw, f"198.18.{i % 10}.1", message)
        except OSError:
            pass
        if i % 20 == 19:
            await asyncio.sleep(0.01)
    note("flips_sent", 6000)


async def main():
    await flips()
    held = await idle(5000)
    tasks = [asyncio.create_task(slowloris(500, 40)), asyncio.create_task(discovers(100000)),
             asyncio.create_task(offers(80, 4, 40))]
    sockets = await identities(1000)
    await asyncio.gather(*tasks)
    note("idle_closed_by_program", sum(1 for _, writer in held if writer.transport.is_closing()))
    for ws in sockets:
        await ws.close()
    for _, writer in held:
        writer.close()
    note("done", True)


asyncio.run(main())
