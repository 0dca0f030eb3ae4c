#!/usr/bin/env python3
"""Computes manifest-digest test vectors independently of the C++ code.

The encoding: a "string" is its UTF-8 byte length as an unsigned 64-bit big-endian integer followed by the
bytes; every integer is 8 bytes big-endian (signed values as two's complement). The byte string is:
  string(form tag), string(task id), u64(file count),
  then per file i: u64(i), string(id), string(name), i64(size), string(mime type), i64(modified ms),
  and in folder-tree form string(relative path or "").
Folder-tree form ("marrobel-manifest-v3-folder-tree") applies when any file has a non-empty relative path,
else flat form ("marrobel-manifest-v2"). The digest is SHA-256 of that string in lowercase hex.

Usage: manifest_digest_vectors.py > tests/data/manifest_digest_vectors.json
"""
import hashlib
import json
import struct
import sys


def u64(value):
    return struct.pack(">Q", value & 0xFFFFFFFFFFFFFFFF)


def text(value):
    data = value.encode("utf-8")
    return u64(len(data)) + data


def digest(task_id, files):
    folder_tree = any(f.get("relativePath") for f in files)
    out = bytearray()
    out += text("marrobel-manifest-v3-folder-tree" if folder_tree else "marrobel-manifest-v2")
    out += text(task_id)
    out += u64(len(files))
    for i, f in enumerate(files):
        out += u64(i)
        out += text(f["id"])
        out += text(f["name"])
        out += u64(f["size"])
        out += text(f["mimeType"])
        out += u64(f["modifiedAt"])
        if folder_tree:
            out += text(f.get("relativePath") or "")
    return hashlib.sha256(bytes(out)).hexdigest()


def file(id_, name, size, mime, modified, path=None):
    return {"id": id_, "name": name, "size": size, "mimeType": mime, "modifiedAt": modified, "relativePath": path}


def generated_files(count):
    """Must match generatedFiles() in tests/unit/models/transfer_manifest_test.cpp."""
    files = []
    for i in range(count):
        name = "file_%04d.bin" % i
        files.append(file("gen-%d" % i, name, i * 7919, "image/jpeg" if i % 3 == 0 else "application/octet-stream",
                          1781600703000 + i * 1000 - 500000, "Root/sub%d/%s" % (i % 7, name)))
    return files


CASES = [
    ("empty", "task-empty", []),
    ("flat_one", "task-1", [file("task-1-0", "a.txt", 3, "text/plain", 1781600703123)]),
    ("flat_unicode_and_extremes", "任务-ü", [
        file("x-0", "résumé.pdf", 0, "", -1),
        file("x-1", "照片 🎉.jpg", 9223372036854775807, "image/jpeg", -253402300799999),
        file("x-2", "b", 1, "application/octet-stream", 253402300799999),
    ]),
    ("empty_path_is_flat", "task-2", [file("task-2-0", "a", 1, "text/plain", 5, "")]),
    ("folder_tree_with_missing_path", "task-3", [
        file("task-3-0", "a.txt", 10, "text/plain", 1000, "Folder/a.txt"),
        file("task-3-1", "b.txt", 20, "text/plain", 2000, None),
        file("task-3-2", "c.txt", 30, "text/plain", 3000, "Folder/Sub/c.txt"),
    ]),
]


def main():
    out = {"cases": []}
    for name, task_id, files in CASES:
        out["cases"].append({"name": name, "taskId": task_id, "files": files, "digest": digest(task_id, files)})
    gen = generated_files(1000)
    out["generated"] = {"taskId": "task-generated", "count": 1000, "digest": digest("task-generated", gen)}
    json.dump(out, sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
