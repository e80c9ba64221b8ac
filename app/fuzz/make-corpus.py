#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Writes the seed corpora in corpus/<target>/ (run once; the seeds are checked in)."""
import os
import struct

HEADER = struct.pack(">II", 1280, 720)
FRAME_BYTES = 1280 * 720 * 4
here = os.path.dirname(os.path.abspath(__file__))


def picture(b, g, r):
    return bytes((b, g, r, 255)) * (FRAME_BYTES // 4)


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


streams = {
    "valid-frame": HEADER + picture(0x20, 0x40, 0xC0),
    "back-to-back": HEADER + picture(0x10, 0x20, 0x30) + HEADER + picture(0x90, 0xA0, 0xB0),
    "frame-then-garbage": HEADER + picture(0x33, 0x66, 0x99) + b"\x00\x00\x05\x00\xde\xad\xbe\xef" + b"x" * 64,
    "truncated-payload": HEADER + picture(1, 2, 3)[:100000],
    "truncated-header": HEADER[:5],
    "little-endian-header": struct.pack("<II", 1280, 720) + b"\x00" * 64,
    "height-721": struct.pack(">II", 1280, 721) + b"\x00" * 64,
    "oversized-header": struct.pack(">II", 0xFFFFFFFF, 0xFFFFFFFF) + b"\xff" * 64,
}
for target in ("fuzz_filter_receive", "fuzz_source_receive"):
    for name, data in streams.items():
        write(target, name, data)

settings = {
    "valid.json": b'{"fps": 20, "delay": 2.5, "face_enabled": false, "worker_enabled": true,'
    b' "references": [{"value": "/tmp/a.bmp", "selected": false, "hidden": false}], "reference": ""}',
    "capture-request.json": b'{"capture_request": "123", "qr_enabled": false}',
    "capture-request-not-a-string.json": b'{"capture_request": 5, "phone_enabled": true}',
    "wrong-types.json": b'{"fps": "fast", "delay": [1], "references": {"value": 3}}',
    "null-members.json": b'{"fdelay": null, "NNd": null, "fps": 24}',
    "nested.json": b'{"extra": {"a": [1, 2, {"b": null}], "c": 1e300}, "note": "\\u00e9\\u0000x"}',
    "malformed.json": b'{"fps": 20, "delay": ',
    "not-an-object.json": b"[1, 2, 3]",
    "empty.json": b"",
    "byte-order-mark.json": b'\xef\xbb\xbf{"fps": 12, "capture_request": "with a byte-order mark"}\n',
}
for name, data in settings.items():
    write("fuzz_settings_poll", name, data)
