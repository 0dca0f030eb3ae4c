#!/usr/bin/env python3
"""Background-HTTP uploads to the receiving service, sent by Python's http.client (a client that shares no code
with the program): single files, a pack, a resumed file after a failed upload, every answer of the failure
table, and hostile requests. The pack frames and digests are built here with struct and hashlib.

    upload_client_test.py <marrobel_upload_host binary>
"""

import hashlib
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def pack_frame(entries):
    """A small-file pack frame: 'KVBQ', kind 4, count; each entry index, length, raw digest, bytes."""
    out = b"KVBQ" + struct.pack(">II", 4, len(entries))
    for index, data in entries:
        out += struct.pack(">II", index, len(data)) + hashlib.sha256(data).digest() + data
    return out


class Host:
    def __init__(self, binary, files):
        self.work = tempfile.mkdtemp(prefix="upload-host-")
        self.files = files
        offered = {"taskId": "task-1", "files": [{"name": n, "size": len(d), "sha256": sha(d)} for n, d in files]}
        task_path = os.path.join(self.work, "task.json")
        with open(task_path, "w") as out:
            json.dump(offered, out)
        wrapper = os.environ.get("UPLOAD_HOST_WRAPPER", "").split()
        self.process = subprocess.Popen(wrapper + [binary, os.path.join(self.work, "w"), task_path], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.offer = self.read()
        self.port = self.offer["port"]
        self.token = self.offer["token"]
        self.task = self.offer["taskId"]
        self.inbox = os.path.join(self.work, "w", "inbox")

    def read(self):
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("the upload host ended")
            if line.startswith("@@ "):
                return json.loads(line[3:])

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return self.read()

    def reoffer(self):
        self.offer = self.command("reoffer")
        self.token = self.offer["token"]

    def close(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
        except OSError:
            pass
        self.process.wait(timeout=30)


def put(host, index, body=b"", headers=None, token=None, task=None, query="", method="PUT", source="127.0.0.1",
        chunked=False, auth=True):
    connection = http.client.HTTPConnection("127.0.0.1", host.port, timeout=60, source_address=(source, 0))
    all_headers = {}
    if auth:
        all_headers["authorization"] = "Bearer " + (host.token if token is None else token)
    all_headers.update(headers or {})
    path = "/background-lan/v1/%s/%s%s" % (host.task if task is None else task, index, query)
    try:
        if chunked:
            pieces = [body[i:i + 65536] for i in range(0, len(body), 65536)]
            connection.request(method, path, body=iter(pieces), headers=all_headers, encode_chunked=True)
        else:
            connection.request(method, path, body=body, headers=all_headers)
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def raw_request(host, head, body_parts=(), pause=0.0):
    """Sends a hand-written request (for what http.client will not send) and returns the status, or None."""
    sock = socket.create_connection(("127.0.0.1", host.port), timeout=60)
    try:
        sock.sendall(head.encode())
        for part in body_parts:
            try:
                sock.sendall(part)
            except OSError:
                break
            if pause:
                time.sleep(pause)
        sock.settimeout(60)
        answer = b""
        while b"\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
        if not answer.startswith(b"HTTP/1.1 "):
            return None
        return int(answer.split(b" ")[1])
    except OSError:
        return None
    finally:
        sock.close()


def file_state(host):
    return host.command("state")


def wait_for_status(host, status):
    """The task's state once it has `status` (the answer goes out before the task's state is stored)."""
    deadline = time.monotonic() + 10
    while True:
        state = file_state(host)
        if state["status"] == status or time.monotonic() > deadline:
            return state
        time.sleep(0.05)


def received_content(host, index):
    state = file_state(host)
    entry = state["files"][index]
    if entry["disposition"] not in ("completed", "deduplicated"):
        return None
    with open(os.path.join(host.inbox, entry["outputName"]), "rb") as source:
        return source.read()


def single(host, index, data=None, digest=None, **kwargs):
    data = host.files[index][1] if data is None else data
    headers = {"x-marrobel-sha256": sha(data) if digest is None else digest}
    headers.update(kwargs.pop("headers", {}))
    return put(host, index, data, headers=headers, **kwargs)


def main():
    binary = sys.argv[1]
    big = os.urandom(3 * 1024 * 1024 + 17)
    small = [os.urandom(2000 + i) for i in range(3)]
    files = [("big.bin", big), ("note.txt", b"hello upload\n"), ("p2.bin", small[0]), ("p3.bin", small[1]),
             ("p4.bin", small[2]), ("gone.txt", b"0123456789"), ("again.txt", b"same bytes"), ("empty.txt", b"")]
    host = Host(binary, files)
    try:
        run_cases(host)
    finally:
        host.close()
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("all upload checks passed")
    return 0


def run_cases(host):
    before = set(os.listdir(os.path.join(host.work, "w")))

    # ---- A file, a pack, an empty file.
    check(single(host, 1) == 200, "a single file is received")
    check(received_content(host, 1) == b"hello upload\n", "the received file holds the uploaded bytes")
    check(single(host, 7) == 200, "an empty file is received")
    pack = pack_frame([(2, small_bytes(host, 2)), (3, small_bytes(host, 3)), (4, small_bytes(host, 4))])
    status = put(host, 2, pack, query="?pack=2,3,4",
                 headers={"x-marrobel-pack": "1", "X-Marrobel-Pack-Digests": "entries"})
    check(status == 200, "a pack with per-entry digests is received (got %s)" % status)
    for index in (2, 3, 4):
        check(received_content(host, index) == small_bytes(host, index), "pack file %d holds its bytes" % index)
    # The same pack again, with a whole-body digest and no index list: its entries match the finished files.
    status = put(host, 2, pack, headers={"x-marrobel-pack": "1", "x-marrobel-sha256": sha(pack)})
    check(status == 200, "a pack of finished files with their digests is accepted (got %s)" % status)

    # ---- Every answer of the failure table, as one table.
    host.command("unavailable 5")
    bad_pack = pack_frame([(2, small_bytes(host, 2)), (3, b"x" * len(small_bytes(host, 3))), (4, small_bytes(host, 4))])
    pack_headers = {"x-marrobel-pack": "1", "X-Marrobel-Pack-Digests": "entries"}
    cases = [
        ("another task is declined (no other handler: 404)", lambda: single(host, 1, task="other-task"), 404),
        ("a traversal in the task segment is declined", lambda: single(host, 1, task="..%2F..%2Fetc"), 404),
        ("a fifth path segment is declined", lambda: single(host, "1/extra", data=b"x"), 404),
        ("a wrong token", lambda: single(host, 1, token="A" * 43), 403),
        ("a token differing in letter case", lambda: single(host, 1, token=host.token.swapcase()), 403),
        ("no authorization", lambda: single(host, 1, auth=False), 403),
        ("a GET with the right token", lambda: put(host, 1, None, method="GET"), 403),
        ("a file index beyond the task", lambda: single(host, 99, data=b"x"), 403),
        ("a file index with a leading zero", lambda: single(host, "01", data=b"x"), 403),
        ("a negative file index", lambda: single(host, -1, data=b"x"), 403),
        ("another source address", lambda: single(host, 1, source="127.0.0.2"), 403),
        ("a digest in upper case", lambda: single(host, 1, digest=sha(b"hello upload\n").upper()), 400),
        ("no digest header", lambda: put(host, 1, b"hello upload\n"), 400),
        ("a declared length other than the size", lambda: single(host, 1, data=b"hello upload\n!"), 400),
        ("a finished file with its digest", lambda: single(host, 1), 200),
        ("a finished file with another digest", lambda: single(host, 1, digest="0" * 64), 409),
        ("a file whose source is gone", lambda: single(host, 5), 410),
        ("a pack declaring more than 32 MiB",
         lambda: raw_request(host, pack_head(host, 2, "?pack=2,3,4", 33554433, pack_headers)), 400),
        ("a pack with entry digests and no index list", lambda: put(host, 2, pack, headers=pack_headers), 400),
        ("a pack whose first index is not the path's",
         lambda: put(host, 3, pack, query="?pack=2,3,4", headers=pack_headers), 400),
        ("a pack whose indices are no run", lambda: put(host, 2, pack, query="?pack=2,4", headers=pack_headers), 400),
        ("a pack with an unreadable index", lambda: put(host, 2, pack, query="?pack=2,x,4", headers=pack_headers),
         400),
        ("a pack declaring another length",
         lambda: put(host, 2, pack + b"!", query="?pack=2,3,4", headers=pack_headers), 400),
        ("a pack without any digest header", lambda: put(host, 2, pack, headers={"x-marrobel-pack": "1"}), 400),
        ("a pack entry that does not match its finished file",
         lambda: put(host, 2, bad_pack, query="?pack=2,3,4", headers=pack_headers), 422),
    ]
    for what, send, expected in cases:
        status = send()
        check(status == expected, "%s: answered %s, expected %s" % (what, status, expected))

    # A failed upload leaves the task waiting for the sender: later uploads of data fail, finished files keep
    # their answers. The sender's new offer brings a new token; the old one is refused.
    state = wait_for_status(host, "waiting_connection")
    check(state["status"] == "waiting_connection", "a failed upload makes the task wait (%s)" % state["status"])
    check(single(host, 0) == 422, "an upload while the task waits is answered 422")
    check(single(host, 1) == 200, "a finished file keeps its 200 while the task waits")
    old_token = host.token
    host.reoffer()
    check(host.token != old_token, "a new offer carries a new token")
    check(single(host, 6, token=old_token) == 403, "the old token is refused")

    # ---- A body longer than the file, without a declared length: 422, then a resumed upload of the file.
    big = host.files[0][1]
    status = single(host, 0, data=big + b"!", chunked=True)
    check(status == 422, "a body longer than the file is answered 422 (got %s)" % status)
    wait_for_status(host, "waiting_connection")
    host.reoffer()
    # An upload cut off half way: the receiver answers 422 or the connection is gone; the file is not finished.
    head = ("PUT /background-lan/v1/%s/0 HTTP/1.1\r\nHost: x\r\nauthorization: Bearer %s\r\n"
            "x-marrobel-sha256: %s\r\ncontent-length: %d\r\n\r\n" % (host.task, host.token, sha(big), len(big)))
    cut = socket.create_connection(("127.0.0.1", host.port), timeout=30)
    cut.sendall(head.encode() + big[: len(big) // 2])
    time.sleep(0.5)
    cut.close()
    time.sleep(0.5)
    check(wait_for_status(host, "waiting_connection")["files"][0]["disposition"] != "completed",
          "a cut-off upload finishes nothing")
    host.reoffer()
    # A new offer plans the files again from the sender's manifest: the sender reports the lost source anew.
    host.command("unavailable 5")
    status = single(host, 0, chunked=True)
    check(status == 200, "the file uploaded again from its start is received (got %s)" % status)
    check(received_content(host, 0) == big, "the resumed file holds every byte")

    # ---- Hostile: an endless body for a finished file is cut off at the file's size.
    def endless():
        while True:
            yield b"z" * 65536

    started = time.monotonic()
    status = raw_request(host, chunked_head(host, 1, sha(b"hello upload\n")), chunked_parts(endless(), 2000))
    check(status == 400, "an endless body for a finished file is refused (got %s)" % status)
    check(time.monotonic() - started < 30, "the endless body is cut off promptly")

    # ---- 100 PUTs at once: wrong tokens are refused at once, right ones are received one after another.
    results = []
    lock = threading.Lock()

    def send(token):
        try:
            status = single(host, 6, token=token)
        except OSError as error:
            status = repr(error)
        with lock:
            results.append((token == host.token, status))

    threads = [threading.Thread(target=send, args=(host.token if i % 2 else "B" * 43,)) for i in range(100)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    check(len(results) == 100, "every one of 100 parallel PUTs is answered")
    check(all(status == 403 for good, status in results if not good), "parallel PUTs with a wrong token get 403")
    check(all(status == 200 for good, status in results if good), "parallel PUTs with the right token get 200")
    check(received_content(host, 6) == b"same bytes", "the file received in parallel PUTs is whole")

    memory = host.command("rss")
    print("upload host memory: %d KiB resident, %d KiB peak" % (memory["rssKiB"], memory["peakKiB"]), flush=True)
    check(memory["peakKiB"] < 400 * 1024, "memory stays bounded (peak %d KiB)" % memory["peakKiB"])

    # ---- Every file has arrived or is gone at its source: the task ended without the sender's all_complete
    # ("incomplete" names a task finished with a file whose source was lost).
    state = wait_for_status(host, "incomplete")
    check(state["status"] == "incomplete", "the task ends when the last upload lands (%s)" % state)
    check("transfer_control:all_complete_ack" in state["sent"], "the sender is told the task is complete")
    check(any(t == "transfer_control:background_http_network_progress" for t in state["sent"]),
          "pack progress goes to the sender")

    # ---- Nothing written outside the receive folder; inside it, only the task's files.
    after = set(os.listdir(os.path.join(host.work, "w")))
    check(after == before, "nothing new beside the receive folder (%s)" % sorted(after - before))
    names = sorted(os.listdir(host.inbox))
    expected = sorted(name for name, _ in host.files if name != "gone.txt")
    check(names == expected, "the receive folder holds the task's files only: %s" % names)


def small_bytes(host, index):
    return host.files[index][1]


def pack_head(host, index, query, length, headers):
    lines = ["PUT /background-lan/v1/%s/%s%s HTTP/1.1" % (host.task, index, query), "Host: x",
             "authorization: Bearer " + host.token, "x-marrobel-sha256: " + "0" * 64,
             "content-length: %d" % length]
    lines += ["%s: %s" % item for item in headers.items()]
    return "\r\n".join(lines) + "\r\n\r\n"


def chunked_head(host, index, digest):
    return ("PUT /background-lan/v1/%s/%s HTTP/1.1\r\nHost: x\r\nauthorization: Bearer %s\r\n"
            "x-marrobel-sha256: %s\r\ntransfer-encoding: chunked\r\n\r\n" % (host.task, index, host.token, digest))


def chunked_parts(source, limit):
    for count, part in enumerate(source):
        if count >= limit:
            return
        yield b"%x\r\n" % len(part) + part + b"\r\n"


if __name__ == "__main__":
    sys.exit(main())
