#!/usr/bin/env python3
"""Seeds for the Ssh2remoteforward target: the server opening channels for
the profile's remote forwards and what happens on them, in the target's
steps (see fuzz/Ssh2remoteforward.cpp). Local channel 0 is the session,
the forwarded channels follow from 1.
Usage: make_ssh2_remote_seeds.py <corpus folder>"""
import os, struct, sys


def u32(v):
    return struct.pack(">I", v)


def string(b):
    return u32(len(b)) + b


def message(payload):
    return b"\x00" + struct.pack(">H", len(payload)) + payload


def open_forward(which, sender=9, sizes=0):
    return bytes([1, which, sender, sizes])


def channel(kind, recipient, data=b""):
    # kind: 0 adjust, 1 data, 2 extended data, 3 EOF, 4 close, 5 request,
    # 6 success, 7 failure
    return bytes([2, kind, recipient, len(data)]) + data


def resolve(fails=False):
    return bytes([3, 1 if fails else 0])


def connected(which=0, fails=False):
    return bytes([4, which | (0x80 if fails else 0)])


def far_sends(which, data):
    return bytes([5, which, len(data)]) + data


def far_ends(which, reset=False):
    return bytes([6, which | (0x80 if reset else 0)])


DRAIN = b"\x07"
FTP_CLIENT = b"\x08"


def global_reply(port=None):
    return b"\x09\x01" if port is None else b"\x09\x00" + u32(port)


def confirm(recipient, sender=5, window=0x200000, packet=32768):
    return message(b"\x5b" + u32(recipient) + u32(sender) + u32(window) + u32(packet))


def forwarded_open(port, sender=11):
    return message(b"\x5a" + string(b"forwarded-tcpip") + u32(sender) + u32(0x200000) + u32(32768) +
                   string(b"0.0.0.0") + u32(port) + string(b"203.0.113.5") + u32(40000))


out = sys.argv[1]
session = confirm(0, 3)
seeds = {
    "plain-both-ways": session + open_forward(0) + resolve() + connected() + far_sends(0, b"GET / HTTP/1.0\r\n\r\n") +
    channel(1, 1, b"HTTP/1.0 200 OK\r\n\r\nhello") + DRAIN + channel(3, 1) + far_ends(0) + channel(4, 1),
    "unknown-port": open_forward(7) + open_forward(3, 10),
    "lookup-fails": open_forward(2) + resolve(True),
    "connect-fails": open_forward(0) + resolve() + connected(0, True),
    "no-window": open_forward(0, 9, 1) + resolve() + connected() + far_sends(0, b"x" * 120) +
    far_sends(0, b"y" * 120) + channel(0, 1, b"\x01") + DRAIN + channel(0, 1, b"\x10"),
    "small-packets": open_forward(0, 9, 1 << 2) + resolve() + connected() + far_sends(0, b"z" * 200),
    "reset": open_forward(0) + resolve() + connected() + far_ends(0, True) + channel(1, 1, b"late") + channel(4, 1),
    "closed-before-connect": open_forward(0) + channel(4, 1) + resolve() + connected(),
    "two-channels": open_forward(0, 9) + open_forward(2, 10) + resolve() + resolve() + connected(0) + connected(1) +
    far_sends(1, b"second") + far_sends(0, b"first") + channel(1, 2, b"to second") + channel(2, 1, b"err"),
    "ftp-passive-reply": open_forward(1) + resolve() + connected() +
    channel(1, 1, b"220 ready\r\n227 Entering Passive Mode (10,0,0,1,4,1)\r\n") + DRAIN,
    "ftp-active": session + FTP_CLIENT + confirm(1) + far_sends(0, b"USER anonymous\r\nPORT 127,0,0,1,200,10\r\n") +
    global_reply(50000) + forwarded_open(50000) + resolve() + connected(1) + far_sends(1, b"data") + DRAIN,
    "ftp-active-refused": session + FTP_CLIENT + confirm(1) + far_sends(0, b"PORT 127,0,0,1,200,10\r\nLIST\r\n") +
    global_reply() + DRAIN,
    "requests": open_forward(0) + resolve() + connected() + channel(5, 1, b"exit-status") +
    channel(5, 1, b"eow@openssh.com") + channel(6, 1) + channel(7, 1),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
