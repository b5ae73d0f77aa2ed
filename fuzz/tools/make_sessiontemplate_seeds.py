#!/usr/bin/env python3
"""Seeds for the Sessiontemplate target: the default title and status bar
templates, every code, and the texts a host or a profile can bring (a title
with codes of its own, a status message, long and non-ASCII names), in the
target's layout (a 32-byte header, then NUL-separated texts).
Usage: make_sessiontemplate_seeds.py <corpus folder>"""
import os
import struct
import sys

STATUS, SCREEN, ENGINE, WIDE, SSH2, NO_WIDTH = 0x01, 0x02, 0x04, 0x08, 0x10, 0x80
KNOWN, UNREADABLE = 0x20, 0x40


def seed(flags, pattern, texts=(), protocol=1, port=22, columns=80, rows=24, last=5023, received=1234,
         sent=567, seconds=3723, locale=1):
    header = struct.pack("<BBHHHIQQ", flags, protocol, port, columns, rows, last, received, sent)
    header += struct.pack("<I", seconds)[:3] + bytes([locale])
    assert len(header) == 32
    return header + b"\0".join(t.encode("utf-8") for t in (pattern,) + tuple(texts))


PROFILE = ("web", "web.example.org", "deploy", "Connected", "Dark", "vim README", "192.0.2.7:22", "root")
SEEDS = {
    "title-default": seed(SCREEN | ENGINE | SSH2, "%h:%p(%t)", PROFILE),
    "title-closed": seed(SCREEN | ENGINE | NO_WIDTH, "%h:%p(%t) <Connection Closed>", PROFILE, protocol=0, port=23),
    "status-default": seed(STATUS | SCREEN | ENGINE | KNOWN, "%v|%c|%d|%n|%m", PROFILE),
    "status-no-terminal": seed(STATUS, "%d|%e|%l|%x|%q|%r|%s|%u|%m|%v", PROFILE),
    "status-every-code": seed(STATUS | SCREEN | ENGINE | WIDE | UNREADABLE,
                              "%a %c %C %d %e %h %i %l %m %n %o %p %q %r %s %t %u %v %x %% %z %", PROFILE,
                              protocol=3, seconds=90000, locale=3),
    "status-pending-peer": seed(STATUS | ENGINE, "%q %u", ("", "", "", "", "", "", "", "")),
    "title-host-set": seed(SCREEN, "%x", ("n", "h", "u", "", "", "%h%m%%\u202e\U0001f600" * 8)),
    "title-long-names": seed(SCREEN | ENGINE | KNOWN, "%n@%h as %u", ("\u00e9" * 300, "h" * 255, "u" * 64),
                             locale=4),
    "status-big-terminal": seed(STATUS | SCREEN | WIDE, "%d %e", PROFILE, columns=65535, rows=65535,
                                last=0xFFFFFFFF),
}

out = sys.argv[1]
for name, data in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
