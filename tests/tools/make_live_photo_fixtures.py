#!/usr/bin/env python3
"""Writes the small live-photo fixtures of tests/fixtures/live_photo from the published file formats alone:
JPEG (APP1 Exif segment), HEIF (ISO base media file: ftyp, meta with iinf/iloc naming an Exif item) and QuickTime
(moov/meta with an mdta keys table and an ilst value list). The images carry the camera maker note ("Apple iOS"
header, big-endian IFD 14 bytes in, offsets from the note's start) with tag 17, the content identifier.

  make_live_photo_fixtures.py                writes the fixtures (tests/fixtures/live_photo) and the seeds of
                                             the media fuzz targets (tests/fuzz/corpus/fuzz_*)
  make_live_photo_fixtures.py --check DIR    reads them back with exiftool; exit 77 when exiftool is missing
"""
import os
import shutil
import struct
import subprocess
import sys

IDENTIFIER = "5C1B6A2E-3F4D-4E8A-9B7C-0D1E2F3A4B5C"
STILL_IMAGE_TIME = b"com.apple.quicktime.still-image-time"
CONTENT_IDENTIFIER = b"com.apple.quicktime.content.identifier"


# ---- TIFF / Exif -------------------------------------------------------------------------------------------

def ifd(entries, start, order):
    """One IFD placed at `start` of its block: entries are (tag, type, count, value bytes). Values over four
    bytes go after the table (and the next-IFD offset, 0). Returns the IFD's bytes."""
    table = struct.pack(order + "H", len(entries))
    data = b""
    data_start = start + 2 + 12 * len(entries) + 4
    for tag, kind, count, value in entries:
        if len(value) <= 4:
            table += struct.pack(order + "HHI", tag, kind, count) + value.ljust(4, b"\0")
        else:
            table += struct.pack(order + "HHII", tag, kind, count, data_start + len(data))
            data += value
            if len(data) % 2:
                data += b"\0"
    return table + struct.pack(order + "I", 0) + data


def ascii_entry(tag, text):
    raw = text.encode("utf-8") + b"\0"
    return (tag, 2, len(raw), raw)


def maker_note(identifiers):
    """The maker note: signature, version 1, "MM", then an IFD with one tag 17 per identifier, in order."""
    header = b"Apple iOS\0" + b"\0\x01" + b"MM"
    entries = [(0x0001, 9, 1, struct.pack(">i", 14))] + [ascii_entry(17, i) for i in identifiers]
    return header + ifd(entries, len(header), ">")


def exif_tiff(identifiers, order):
    """A TIFF block: IFD0 (Make, the Exif IFD pointer) and an Exif IFD holding the maker note."""
    mark = b"MM" if order == ">" else b"II"
    header = mark + struct.pack(order + "HI", 42, 8)
    make = ascii_entry(0x010F, "Apple")
    ifd0_size = len(ifd([make, (0x8769, 4, 1, b"\0\0\0\0")], 8, order))
    exif_start = 8 + ifd0_size
    ifd0 = ifd([make, (0x8769, 4, 1, struct.pack(order + "I", exif_start))], 8, order)
    note = maker_note(identifiers)
    exif = ifd([(0x9000, 7, 4, b"0232"), (0x927C, 7, len(note), note)], exif_start, order)
    return header + ifd0 + exif


def jpeg(identifiers):
    tiff = exif_tiff(identifiers, ">")
    app1 = b"Exif\0\0" + tiff
    # A JFIF APP0 first, as cameras and editors often write, so the reader has to walk past it.
    app0 = b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0"
    return (b"\xff\xd8" + b"\xff\xe0" + struct.pack(">H", len(app0) + 2) + app0 +
            b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + b"\xff\xd9")


# ---- ISO base media boxes ----------------------------------------------------------------------------------

def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def full_box(kind, version, payload, flags=0):
    return box(kind, struct.pack(">I", (version << 24) | flags) + payload)


def heic(identifiers):
    exif_item = struct.pack(">I", 6) + b"Exif\0\0" + exif_tiff(identifiers, "<")
    ftyp = box(b"ftyp", b"heic" + struct.pack(">I", 0) + b"mif1heic")
    hdlr = full_box(b"hdlr", 0, struct.pack(">I", 0) + b"pict" + b"\0" * 12 + b"\0")
    pitm = full_box(b"pitm", 0, struct.pack(">H", 1))
    infe_image = full_box(b"infe", 2, struct.pack(">HH", 1, 0) + b"hvc1" + b"\0")
    infe_exif = full_box(b"infe", 2, struct.pack(">HH", 2, 0) + b"Exif" + b"\0")
    iinf = full_box(b"iinf", 0, struct.pack(">H", 2) + infe_image + infe_exif)

    def iloc(exif_offset, image_offset):
        # version 1: 4-byte offsets and lengths, no base offset, no index; construction method 0 (file).
        items = struct.pack(">HHH", 1, 0, 0) + struct.pack(">H", 1) + struct.pack(">II", image_offset, 4)
        items += struct.pack(">HHH", 2, 0, 0) + struct.pack(">H", 1) + struct.pack(">II", exif_offset, len(exif_item))
        return full_box(b"iloc", 1, bytes([0x44, 0x00]) + struct.pack(">H", 2) + items)

    meta_size = len(full_box(b"meta", 0, hdlr + pitm + iinf + iloc(0, 0)))
    mdat_payload_start = len(ftyp) + meta_size + 8
    image = b"\0\0\0\0"  # a stand-in for the coded image, which no reader here decodes
    meta = full_box(b"meta", 0, hdlr + pitm + iinf + iloc(mdat_payload_start + len(image), mdat_payload_start))
    return ftyp + meta + box(b"mdat", image + exif_item)


def mov(identifiers, still_image_time=True, media_bytes=64):
    """A movie with the metadata after the media data, as cameras write it."""
    keys = [CONTENT_IDENTIFIER] + ([STILL_IMAGE_TIME] if still_image_time else [])
    keys_box = full_box(b"keys", 0, struct.pack(">I", len(keys)) +
                        b"".join(struct.pack(">I", 8 + len(k)) + b"mdta" + k for k in keys))
    values = b""
    for identifier in identifiers:
        data = box(b"data", struct.pack(">II", 1, 0) + identifier.encode("utf-8"))
        values += struct.pack(">I", 8 + len(data)) + struct.pack(">I", 1) + data
    if still_image_time:
        data = box(b"data", struct.pack(">II", 65, 0) + b"\xff")
        values += struct.pack(">I", 8 + len(data)) + struct.pack(">I", 2) + data
    hdlr = full_box(b"hdlr", 0, struct.pack(">I", 0) + b"mdta" + b"\0" * 12 + b"\0")
    meta = box(b"meta", hdlr + keys_box + box(b"ilst", values))
    mvhd = full_box(b"mvhd", 0, struct.pack(">IIII", 0, 0, 600, 0) + struct.pack(">IH", 0x10000, 0x100) +
                    b"\0" * 10 + struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000) +
                    b"\0" * 24 + struct.pack(">I", 2))
    ftyp = box(b"ftyp", b"qt  " + struct.pack(">I", 0) + b"qt  ")
    return ftyp + box(b"wide", b"") + box(b"mdat", b"\0" * media_bytes) + box(b"moov", mvhd + meta)


FIXTURES = {
    # One live photo: the same identifier in both stills and in the movie with the still-image-time key.
    "live.jpg": lambda: jpeg([IDENTIFIER]),
    "live.heic": lambda: heic([IDENTIFIER]),
    "live.mov": lambda: mov([IDENTIFIER]),
    # The same movie without the still-image-time key.
    "no_still_time.mov": lambda: mov([IDENTIFIER], still_image_time=False),
    # Unusable identifiers only: blank, holding a NUL, 513 bytes.
    "blank_id.jpg": lambda: jpeg([" \t\r\n"]),
    "nul_id.jpg": lambda: jpeg([IDENTIFIER[:8] + "\0" + IDENTIFIER[9:]]),
    "long_id.jpg": lambda: jpeg(["x" * 513]),
    # An unusable identifier first, then the usable one: the reader goes on to the next value.
    "second_id.jpg": lambda: jpeg(["x" * 513, " " + IDENTIFIER + "\n"]),
    "second_id.heic": lambda: heic(["", IDENTIFIER]),
    "second_id.mov": lambda: mov(["  ", IDENTIFIER]),
    # 512 bytes: the longest identifier that counts.
    "max_id.jpg": lambda: jpeg(["y" * 512]),
    "max_id.mov": lambda: mov(["y" * 512]),
}


# The fuzz targets' seeds: each reader starts from the fixtures of its format.
SEEDS = {
    "fuzz_jpeg_exif": [n for n in FIXTURES if n.endswith(".jpg")],
    "fuzz_heif_exif": [n for n in FIXTURES if n.endswith(".heic")],
    "fuzz_quicktime_metadata": [n for n in FIXTURES if n.endswith(".mov")],
}


def write(out_dir, corpus_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name, make in FIXTURES.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(make())
    for target, names in SEEDS.items():
        os.makedirs(os.path.join(corpus_dir, target), exist_ok=True)
        for name in names:
            with open(os.path.join(corpus_dir, target, name), "wb") as f:
                f.write(FIXTURES[name]())


def check(directory):
    """Compares the fixtures with what this script writes, then reads them back with exiftool, which shares no
    code with the readers under test."""
    stale = [name for name, make in FIXTURES.items()
             if not os.path.exists(os.path.join(directory, name)) or
             open(os.path.join(directory, name), "rb").read() != make()]
    if stale:
        print("fixtures differ from what this script writes (run it again): " + ", ".join(stale))
        return 1
    if shutil.which("exiftool") is None:
        print("exiftool is not installed; skipping")
        return 77
    expected = {
        "live.jpg": ("-Apple:MediaGroupUUID", IDENTIFIER),
        "live.heic": ("-Apple:MediaGroupUUID", IDENTIFIER),
        "max_id.jpg": ("-Apple:MediaGroupUUID", "y" * 512),
        "live.mov": ("-Keys:ContentIdentifier", IDENTIFIER),
        "no_still_time.mov": ("-Keys:ContentIdentifier", IDENTIFIER),
        "max_id.mov": ("-Keys:ContentIdentifier", "y" * 512),
    }
    failures = 0
    for name, (tag, want) in expected.items():
        got = subprocess.run(["exiftool", "-s3", "-m", tag, os.path.join(directory, name)],
                             capture_output=True, text=True).stdout.strip()
        if got != want:
            print(f"{name}: {tag} is {got!r}, expected {want!r}")
            failures += 1
    for name, present in (("live.mov", True), ("no_still_time.mov", False)):
        got = subprocess.run(["exiftool", "-s3", "-m", "-Keys:StillImageTime", os.path.join(directory, name)],
                             capture_output=True, text=True).stdout.strip()
        if bool(got) != present:
            print(f"{name}: StillImageTime is {got!r}, expected it {'present' if present else 'absent'}")
            failures += 1
    print("exiftool agrees" if failures == 0 else f"{failures} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2] if len(sys.argv) > 2 else "tests/fixtures/live_photo"))
    tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    write(os.path.join(tests, "fixtures", "live_photo"), os.path.join(tests, "fuzz", "corpus"))
