#!/usr/bin/env python3
"""Writes the seed corpora of the control channel's fuzz targets."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def s(text):
    b = text.encode("utf-16-le")
    return struct.pack("<H", len(b)) + b


def dw(v):
    return struct.pack("<I", v)


def w(v):
    return struct.pack("<H", v)


M = dw(4712)
streams = {
    "session_add": M + s("Session 1"),
    "manual_peer": M + s("{0-1}") + s("Studio") + s("studio.local") + w(5004),
    "resolve": M + w(1) + s("http://x/") + s("(\\d+)") + w(60),
    "directory_entry": M + s("{1}") + s("B") + s("h") + w(5004) + w(0) + dw(2) + dw(2) + s("a") + s("b"),
    "participant": M + s("S") + s("P") + s("A") + s("R") + s("I") + w(5006) + w(1) + dw(0xFFFFFFFF),
    "interfaces": M + dw(1) + dw(2) + s("eth0"),
    "bug_report": M + dw(3) + b"abc",
    "odd_string": M + b"\x03\x00AB",
    "no_marker": dw(4711) + s("x"),
}


def message(kind, cmd, seq, body):
    header = dw(kind)
    if kind in (1, 2, 3):
        header += dw(cmd) + dw(seq)
    elif kind == 4:
        header += dw(cmd)
    return header + body


def framed(*messages):
    out = b""
    for m in messages:
        out += bytes([0xFF]) + m if m is messages[-1] else bytes([(len(m) + 3) // 4]) + m.ljust((len(m) + 3) // 4 * 4, b"\0")
    return out


dispatch = {
    "call_session_add": framed(message(1, 3, 0, streams["session_add"])),
    "call_manual_peer": framed(message(1, 5, 1, streams["manual_peer"])),
    "notify_directory": framed(message(4, 100, 0, streams["directory_entry"])),
    "notify_participant": framed(message(4, 118, 0, streams["participant"])),
    "mixed": framed(message(2, 3, 9, b""), message(3, 3, 9, b""), message(0, 0, 0, s("raw")),
                    message(4, 135, 0, streams["interfaces"])),
    "short": framed(b"\x01\x00\x00", message(1, 3, 0, b"")[:8]),
}

for folder, seeds in (("stream_corpus", streams), ("dispatch_corpus", dispatch)):
    os.makedirs(os.path.join(here, folder), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(here, folder, name), "wb") as f:
            f.write(data)
