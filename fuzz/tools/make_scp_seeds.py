#!/usr/bin/env python3
"""Seeds for the Scptransfer target that no recording gives: what a shell or
a hostile server may put on the channel (greetings, names that must not
leave the destination, cut headers, error lines in the middle of a tree)
and an upload's answers with an error among them.
Usage: make_scp_seeds.py <corpus folder>"""
import os, sys


def pieces(stream, mode, size):
    # The target's form: the mode byte, then pieces of a length byte (at
    # most 127) and that many bytes.
    data = bytes([mode])
    for i in range(0, len(stream), size):
        chunk = stream[i:i + size]
        data += bytes([len(chunk)]) + chunk
    return data


def error_piece():
    # An empty piece with the top bit: error output from the server.
    return b"\x80"


out = sys.argv[1]
seeds = {
    # Lines a login shell prints before scp starts.
    "scp-f-greeting": pieces(b"motd of the day\nlast login\nC0644 5 top\nhello\0", 0x01, 127),
    # Names that would leave the destination folder, or are none.
    "scp-f-bad-names": pieces(b"D0755 0 top\nC0644 1 ..\nx\0C0644 1 a/b\ny\0C0644 1 .\nz\0E\n", 0x01, 127),
    # Headers cut before and inside the blank after the mode, a byte a piece.
    "scp-f-bytewise": pieces(b"D0755 0 top\nC0644 3 f\nabc\0E\n", 0x01, 1),
    # An error line from the server half way through a tree.
    "scp-f-error-midway": pieces(b"D0755 0 top\nC0644 2 a\nab\0\x01scp: top/b: Permission denied\nC0644 1 c\nc\0", 0x01, 127),
    # More "E" lines than folders, and a size past 64 bits.
    "scp-f-extra-ends": pieces(b"E\nE\nD0755 0 top\nE\nE\nC0644 18446744073709551616 top\n", 0x01, 127),
    # The upload's answers with an error line among them, a byte of window at a time.
    "upload-error": pieces(b"\0\0\0\x01scp: /r/source: No space left on device\n", 0x00, 3),
}
seeds["upload-stderr"] = bytes([0x08]) + b"\x01\0" + error_piece() + b"\x01\0\x01\0"
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
