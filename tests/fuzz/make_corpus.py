#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/) from the vectors of the unit
tests. Deterministic: running it again gives the same files. The fuzzers add what they find to a copy in the
build directory, never here; regression inputs of fixed faults are added by hand next to these seeds."""

import base64
import hashlib
import hmac
import json
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def js(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


SHA_A = "a" * 64
TASK_ID = "task-0001"

# ---- peer messages: mode 0 seeds are signed by the target itself; odd modes are frames as received.
peer_messages = {
    "hello": {"type": "hello", "instanceId": "peer-a", "name": "Alice", "platform": "linux"},
    "ping": {"type": "ping", "sentAt": 1700000000000},
    "pong": {"type": "pong", "sentAt": 1700000000000},
    "manifest_received": {"type": "manifest_received", "taskId": TASK_ID, "manifestDigest": SHA_A},
    "manifest_rejected": {"type": "manifest_rejected", "taskId": TASK_ID, "reason": "invalid_manifest"},
    "transfer_response": {"type": "transfer_response", "taskId": TASK_ID, "accepted": True, "reason": None,
                          "plan": None, "directTcp": {"port": 4000, "key": "A" * 43}},
    "transfer_plan_update": {"type": "transfer_plan_update", "taskId": TASK_ID, "plan": {}},
    "transfer_plan_request": {"type": "transfer_plan_request", "taskId": TASK_ID, "rangeStart": 0},
    "task_control": {"type": "task_control", "taskId": TASK_ID, "action": "pause"},
    "transfer_control": {"type": "transfer_control", "taskId": TASK_ID, "control": {"action": "cancel"}},
    "signal": {"type": "signal", "taskId": TASK_ID, "signal": {"kind": "offer", "sdp": "v=0"}},
    "signature_request": {"type": "signature_request", "taskId": TASK_ID, "requestId": "r1", "kind": "sha256",
                          "items": [{"index": 0}], "progressOffset": 0, "progressTotal": 1},
    "signature_response": {"type": "signature_response", "taskId": TASK_ID, "requestId": "r1",
                           "kind": "sha256", "items": [{"index": 0, "sha256": SHA_A}]},
    "background_http_offer": {"type": "background_http_offer", "taskId": TASK_ID,
                              "offer": {"port": 8787, "token": "t" * 43}},
    "background_http_receipt": {"type": "background_http_receipt", "taskId": TASK_ID, "manifestDigest": SHA_A},
    "background_http_retry": {"type": "background_http_retry", "taskId": TASK_ID, "manifestDigest": SHA_A},
    "background_http_receipt_ack": {"type": "background_http_receipt_ack", "taskId": TASK_ID},
    "trust_granted": {"type": "trust_granted", "deviceKey": "k" * 43, "name": "Alice", "platform": "linux",
                      "folders": []},
    "trust_revoked": {"type": "trust_revoked", "deviceKey": "k" * 43},
    "trust_pairing_requested": {"type": "trust_pairing_requested"},
    "trust_pairing_rejected": {"type": "trust_pairing_rejected"},
    "trust_state_ack": {"type": "trust_state_ack", "operation": "granted"},
}
for name, message in peer_messages.items():
    write("fuzz_peer_message", "signed_" + name, b"\x00" + js(message).encode())
envelope = {"service": "marrobel-peer", "protocolVersion": 1, "type": "ping", "sentAt": 1}
write("fuzz_peer_message", "raw_unsigned_ping", b"\x01" + js(envelope).encode())
write("fuzz_peer_message", "raw_binary_bad_utf8", b"\x03" + b'{"type":"\xff"}')
write("fuzz_peer_message", "raw_proved_unsigned", b"\x05" + js(envelope).encode())
write("fuzz_peer_message", "raw_not_object", b"\x01[1,2,3]")

# ---- discovery: real announcements carry a public key and its derived device key.
public_key = base64.urlsafe_b64encode(bytes(range(32))).rstrip(b"=").decode()
device_key = base64.urlsafe_b64encode(hashlib.sha256(bytes(range(32))).digest()).rstrip(b"=").decode()
announce = {"service": "marrobel-peer", "protocolVersion": 1, "type": "peer", "instanceId": "peer-a",
            "name": "Alice", "platform": "linux", "webSocketPort": 8787, "deviceKey": device_key,
            "identityPublicKey": public_key, "capabilities": {"directTcp": True},
            "onlineSince": "2026-12-16T10:05:03.123"}
discover = dict(announce, type="discover", instanceId="peer-b")
write("fuzz_discovery", "peer_and_discover", js(announce) + "\n" + js(discover) + "\n")
write("fuzz_discovery", "spoofed_key", js(dict(announce, deviceKey="x" * 43)))
write("fuzz_discovery", "self", js(dict(announce, instanceId="self-instance")))
write("fuzz_discovery", "bad_port", js(dict(announce, webSocketPort="8787")))

# ---- manifest sessions: an offer of one page of two files, its page, and the reverse order.
files = [{"index": i, "id": "file-%d" % i, "name": "f%d.bin" % i, "size": 10 + i,
          "mimeType": "application/octet-stream", "modifiedAt": 1700000000000} for i in range(2)]
header = {"taskId": TASK_ID, "manifestDigest": SHA_A, "fileCount": 2, "pageCount": 1,
          "senderName": "Alice", "createdAt": "2026-12-16T10:05:03.123"}
offer = {"type": "transfer_offer", "task": header}
page = {"type": "manifest_page", "taskId": TASK_ID, "manifestDigest": SHA_A, "pageIndex": 0, "startIndex": 0,
        "items": files}
write("fuzz_manifest_sessions", "offer_then_page", "o\x01" + js(offer) + "\np\x01" + js(page) + "\n")
write("fuzz_manifest_sessions", "page_without_offer", "p\x01" + js(page) + "\n")
write("fuzz_manifest_sessions", "offer_expires", "o\x02" + js(offer) + "\nt\x1f\np\x02" + js(page) + "\n")
write("fuzz_manifest_sessions", "offer_dropped", "o\x03" + js(offer) + "\nd\x03\n")
write("fuzz_manifest_sessions", "bad_header",
      "o\x00" + js({"type": "transfer_offer", "task": dict(header, pageCount=2)}) + "\n")

# ---- canonical JSON and signatures.
write("fuzz_canonical_json", "nested", js({"b": [1, 2.5, -0.0, 1e21, 1e-7], "a": {"\u00e9": "x", "z": None},
                                           "\U0001f600": True, "\ue000": False}))
write("fuzz_canonical_json", "escapes", '{"s":"\\u0001\\b\\t\\n\\f\\r\\"\\\\/\\u007f"}')
write("fuzz_canonical_json", "numbers", "[0,-1,9007199254740993,18446744073709551615,1.5e300,5e-324]")
write("fuzz_canonical_json", "authentication", js({"type": "ping", "authentication": {
    "algorithm": "ed25519", "publicKey": public_key, "keyId": device_key, "signedAt": 1700000000000,
    "nonce": "n" * 24, "signature": "s" * 86}}))

# ---- direct TCP.
key = bytes([0x5A]) * 32
nonce = bytes([0x01]) * 16
hs_header = b"MRBL" + struct.pack(">HH", 4, len(TASK_ID)) + nonce
hs = hs_header + TASK_ID.encode() + hmac.new(key, hs_header + TASK_ID.encode(), hashlib.sha256).digest()
write("fuzz_large_file_tcp", "handshake_valid", b"\x00" + hs)
write("fuzz_large_file_tcp", "handshake_wrong_version", b"\x00" + b"MRBL" + struct.pack(">HH", 3, 4) + nonce +
      b"task" + bytes(32))


def records(payloads):
    out = b""
    for seq, p in enumerate(payloads):
        out += struct.pack(">IQ", len(p), seq) + p
    return out


start = bytes([6]) + struct.pack(">IQQ", 0, 0, 5)
data = bytes([1]) + b"hello"
finish = bytes([2]) + hashlib.sha256(b"hello").digest()
write("fuzz_large_file_tcp", "receiving_file", b"\x01" + records([start, data, finish, bytes([9]) + b"x",
                                                                   bytes([7])]))
ready = bytes([5]) + struct.pack(">IQ", 8, 33554432)
receipt = bytes([3]) + struct.pack(">I", 0) + hashlib.sha256(b"hello").digest()
write("fuzz_large_file_tcp", "sending_side", b"\x02" + records([ready, receipt, bytes([10]), bytes([8]),
                                                                bytes([4]) + "失败 error".encode()]))
write("fuzz_large_file_tcp", "offer", b"\x03" + js({"port": 4000, "key": base64.urlsafe_b64encode(key)
                                                   .rstrip(b"=").decode()}).encode())
write("fuzz_large_file_tcp", "offer_padded_std", b"\x03" + js({"port": 4000, "key": base64.b64encode(key)
                                                              .decode()}).encode())


# ---- small-file batch frames.
def frame(kind, third, payload=b""):
    return b"KVBQ" + struct.pack(">II", kind, third) + payload


def pack(entries):
    payload = b""
    for index, content in entries:
        payload += struct.pack(">II", index, len(content)) + hashlib.sha256(content).digest() + content
    return frame(4, len(entries), payload)


write("fuzz_small_file_batch", "enable", frame(1, 0))
write("fuzz_small_file_batch", "file_complete", frame(2, 7, hashlib.sha256(b"x").digest()))
write("fuzz_small_file_batch", "flush", frame(3, 0))
write("fuzz_small_file_batch", "pack", pack([(0, b"abc"), (1, b""), (5, b"hello world")]))
write("fuzz_small_file_batch", "pack_count_mismatch", frame(4, 3, pack([(0, b"abc")])[12:]))

# ---- background HTTP (the target's fixed task: file i holds ((i % 5) * 7 + 1) bytes 'a' + i).
def content(i):
    return bytes([ord("a") + i]) * ((i % 5) * 7 + 1)


write("fuzz_background_http", "request_ok", b"\x00/background-lan/v1/task-1/3\nBearer tok3n")
write("fuzz_background_http", "request_encoded", b"\x00/background-lan/v1/task%2D1/0?x=1\nBearer tok3n")
write("fuzz_background_http", "range", b"\x01\x00" + bytes([2, 3, 4]))
write("fuzz_background_http", "range_live_mixed", b"\x01\x01" + bytes([7, 8, 9]))
write("fuzz_background_http", "pack_valid", b"\x02\x00\x02" + pack([(i, content(i)) for i in (2, 3, 4)]))
write("fuzz_background_http", "pack_live_mixed", b"\x02\x01\x07" + pack([(i, content(i)) for i in (7, 8, 9)]))

# ---- transfer models.
plan = {"manifestDigest": SHA_A, "fileCount": 10, "completedBitmap": base64.b64encode(b"\x05").decode(),
        "deduplicatedBitmap": base64.b64encode(b"\x00").decode(), "receivedBitmap": "AA==",
        "partialFiles": [{"index": 3, "fileId": "f3", "offset": 100}], "rangeStart": 0, "preparedThrough": 8}
write("fuzz_transfer_models", "plan", b"\x00" + js(plan).encode())
write("fuzz_transfer_models", "bitmap", b"\x01" + bytes([20, 3, 17]) + b"/w8=")
stored = {"id": TASK_ID, "direction": "incoming", "status": "waiting", "peerName": "Alice",
          "peerInstanceId": "peer-a", "createdAt": "2026-12-16T10:05:03.123", "updatedAt":
          "2026-12-16T10:05:03.123", "files": [dict(f, localPath="/tmp/f", sha256="", fingerprint="",
                                                     acknowledgedBytes=0, skipped=False) for f in files]}
write("fuzz_transfer_models", "stored_task", b"\x02" + js(stored).encode())
write("fuzz_transfer_models", "manifest", b"\x03" + js(dict(header, files=files)).encode())
write("fuzz_transfer_models", "codecs_base64", b"\x04" + b"aGVsbG8=")
write("fuzz_transfer_models", "codecs_hex", b"\x04" + b"00FFab")
write("fuzz_transfer_models", "codecs_url", b"\x04" + b"_-8")
for i, text in enumerate(["2026-12-16T10:05:03", "2026-12-16T10:05:03.123456789Z",
                          "2024-02-29T23:59:59.5+05:30", "0001-01-01T00:00:00-23:59"]):
    write("fuzz_transfer_models", "iso_%d" % i, b"\x05" + text.encode())

# ---- HTTP request heads.
write("fuzz_http_request_head", "get", b"\x07GET /background-lan/v1/task-1/3 HTTP/1.1\r\nHost: a\r\n"
      b"Authorization: Bearer tok3n\r\n\r\n")
write("fuzz_http_request_head", "upgrade", b"\x00GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n"
      b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
write("fuzz_http_request_head", "put_chunked", b"\xffPUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
      b"Expect: 100-continue\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
write("fuzz_http_request_head", "content_length", b"\x10POST /a?b=c HTTP/1.0\r\nContent-Length: 12\r\n\r\n")
# A head longer than 8 KiB in 32-byte pieces that each end one byte into a line (a 31-byte request line, then
# 32-byte fields): every piece completes a line, and a parser that counts the bytes of one call at a time
# takes all of it.
long_head = b"GET /" + b"a" * 15 + b" HTTP/1.1\r\n" + b"".join(b"x-f: " + b"v" * 25 + b"\r\n" for _ in range(300))
write("fuzz_http_request_head", "regression_long_head_in_line_pieces", b"\x1f" + long_head + b"\r\n")

# ---- translator.
for i, text in enumerate(["Receiver busy", "接收方忙", "传输失败：连接已关闭", "Bad state: 已取消",
                          "已发送 3 个文件，共 1,234 字节", "FormatException: invalid_json", "我的电脑"]):
    write("fuzz_translations", "text_%d" % i, text)

print("corpus written to", ROOT, file=sys.stderr)
