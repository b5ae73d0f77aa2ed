#!/usr/bin/env python3
"""Seeds for the Sessionsetup target: deciphered profiles file content (the
current record layout) whose first profiles open session windows of each
engine and window start, with initial sizes and font heights on both sides
of the profile editor's limits and title and status bar templates.
Usage: make_sessionsetup_seeds.py <corpus folder>"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_profiles_seeds import content  # noqa: E402

SPECIFIC, MAXIMISED, MINIMISED, INPUTBAR, UTF8 = 0x20000, 0x10000, 0x2000000, 0x40000, 0x400000
FORCE_SIZE = 0x4

SEEDS = {
    "ssh-specific-in-range": {"protocol": 1, "flags": SPECIFIC, "initx": 132, "inity": 43},
    "ssh-specific-huge-rows": {"protocol": 1, "flags": SPECIFIC, "initx": 80, "inity": 50000000},
    "ssh-specific-wrapping": {"protocol": 1, "flags": SPECIFIC, "initx": 0x7FFFFFFF, "inity": 4000000000},
    "ssh-specific-zero": {"protocol": 1, "flags": SPECIFIC | UTF8, "initx": 0, "inity": 0},
    "ssh-maximised": {"protocol": 1, "flags": MAXIMISED, "height": 20},
    "ssh-minimised-inputbar": {"protocol": 1, "flags": MINIMISED | INPUTBAR},
    "telnet-force-size": {"protocol": 0, "port": 23, "flags": SPECIFIC, "flags2": FORCE_SIZE, "initx": 19,
                          "inity": 256},
    "telnet-force-maximised": {"protocol": 0, "flags": MAXIMISED, "flags2": FORCE_SIZE},
    "serial-font-huge": {"protocol": 3, "serialport": "/dev/ttyS0", "height": 50000000},
    "serial-font-lowest": {"protocol": 3, "serialport": "/dev/ttyS0", "height": -0x80000000},
    "ssh-font-largest": {"protocol": 1, "flags": SPECIFIC, "initx": 20, "inity": 1, "height": -683},
    "telnet-font-largest-widest": {"protocol": 0, "flags": SPECIFIC, "flags2": FORCE_SIZE, "initx": 255,
                                   "inity": 255, "height": -683},
    "telnet-font-imported-huge": {"protocol": 0, "flags": SPECIFIC, "flags2": FORCE_SIZE, "initx": 80,
                                  "inity": 50000000, "height": 0x7FFFFFFF},
    "game": {"name": "BOMB", "protocol": 0},
    "no-title-no-status": {"protocol": 1, "windowtitle": "", "statusbar": ""},
    "templates": {"protocol": 0, "windowtitle": "%h:%p(%t) %n %u %x %%", "statusbar": "%v|%d|%e|%l|%q|%r|%s|%m|%o|%a|%i|%C|%c|%"},
}


def tree(profile):
    root = {"name": "Default", "index": 0}
    child = {"name": "session", "index": 1, "host": "127.0.0.1", "windowtitle": "%h:%p(%t)"}
    child.update(profile)
    return [(root, (-1, 1, -1)), (child, (0, -1, -1))]


out = sys.argv[1]
for name, profile in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(content(39, tree(profile)))
