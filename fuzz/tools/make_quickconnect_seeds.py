#!/usr/bin/env python3
"""Seeds for the Quickconnect target's entry form (the settings file form
comes from fuzz-make-seeds): histories as the dialog writes them, with the
gaps and wrong types a hand-edited or older store may have.
Usage: make_quickconnect_seeds.py <corpus folder>"""
import os, struct, sys

HOST, PORT, SERIAL, PROTOCOL, TERMINAL, UTF8, NOSOCKS, WRONG = 1, 2, 4, 8, 16, 32, 64, 128
ALL = HOST | PORT | SERIAL | PROTOCOL | TERMINAL | UTF8 | NOSOCKS
# Mode bits: 2 SOCKS proxy configured, 4 stored place, 8 connect, 16 "&SCP";
# bits 5-6: the host chosen, the last, a new one, the first in upper case.
SOCKS, PLACE, CONNECT, SCP = 2, 4, 8, 16
CHOSEN, LAST, NEW, UPPER = 0, 32, 64, 96


def entry(present, host=b"", serial=b"", port=22, protocol=1, terminal=0, utf8=0, nosocks=0):
    return (bytes([present, len(host)]) + host + bytes([len(serial)]) + serial +
            struct.pack("<IIIII", port, protocol, terminal, utf8, nosocks))


def seed(mode, entries, place=None):
    data = bytes([mode])
    if place is not None:
        data += struct.pack("<ii", *place)
    return data + b"".join(entries)


ssh = entry(ALL & ~SERIAL, b"shell.example.org", port=2222, terminal=2, utf8=1)
telnet = entry(ALL & ~SERIAL, b"bbs.example.org", port=23, protocol=0, terminal=1, nosocks=1)
serial = entry(ALL, b"console", b"/dev/ttyS0", port=22, protocol=2)
out = sys.argv[1]
seeds = {
    "history": seed(CONNECT | CHOSEN, [ssh, telnet, serial]),
    "history-socks-placed": seed(SOCKS | PLACE | CONNECT | LAST, [ssh, telnet, serial], (300, 200)),
    "history-offscreen": seed(PLACE, [ssh], (-5000, 99999)),
    "history-same-host-other-case": seed(CONNECT | UPPER, [ssh, telnet]),
    "history-scp": seed(CONNECT | SCP | NEW, [telnet, ssh]),
    # The second entry lacks its protocol: the history ends before it.
    "history-gap": seed(CONNECT | NEW, [ssh, entry(HOST | PORT, b"lost.example.org"), telnet]),
    # Optional values left out, and values of the wrong type.
    "history-defaults": seed(CONNECT | CHOSEN, [entry(HOST | PORT | PROTOCOL, b"plain.example.org", port=22)]),
    "history-wrong-types": seed(CONNECT | NEW, [ssh, entry(ALL | WRONG, b"typed.example.org"), telnet]),
    # Ports and protocols no dialog writes.
    "history-odd-values": seed(CONNECT | CHOSEN, [entry(ALL & ~SERIAL, b"odd.example.org", port=70000, protocol=7,
                                                        terminal=0xFFFFFFFF)]),
    "history-full": seed(CONNECT | NEW, [entry(ALL & ~SERIAL, b"h%d" % i) for i in range(201)]),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
