#!/usr/bin/env python3
"""Seeds for the Ssh2packet target's mode 2 (keys active without cipher or
MAC): the messages an OpenSSH server sends during the service request and
keyboard-interactive authentication, in the order it sends them.
Usage: make_ssh2_auth_seeds.py <corpus folder>"""
import os, struct, sys


def string(b):
    return struct.pack(">I", len(b)) + b


def info_request(prompts, name=b"", instruction=b""):
    m = b"\x3c" + string(name) + string(instruction) + string(b"") + struct.pack(">I", len(prompts))
    for text, echo in prompts:
        m += string(text) + bytes([echo])
    return m


def seed(mode, messages):
    return bytes([mode]) + b"".join(struct.pack(">H", len(m)) + m for m in messages)


accept = b"\x06" + string(b"ssh-userauth")
banner = b"\x35" + string(b"Authorised use only.\r\n") + string(b"en")
failure = b"\x33" + string(b"publickey,password,keyboard-interactive") + b"\0"
password = info_request([(b"Password: ", 0)])
two = info_request([(b"Verification code: ", 1), (b"Password: ", 0)], b"Two factor", b"Enter both")
empty = info_request([])
success = b"\x34"
ignore = b"\x02" + string(b"padding")
debug = b"\x04\x01" + string(b"debug text") + string(b"en")
unimpl = b"\x03" + struct.pack(">I", 3)

out = sys.argv[1]
seeds = {
    "kbdint": seed(0x02, [password, empty, success]),
    "kbdint-two-zlib": seed(0x06 | 0x20, [two, failure, password, success]),
    "kbdint-declined": seed(0x02 | 0x30, [banner, two, failure]),
    "service-zlib": seed(0x06 | 0x10, [accept, banner, failure, password, success, ignore, debug]),
    "service": seed(0x02 | 0x10, [accept, failure, two, unimpl, success]),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
