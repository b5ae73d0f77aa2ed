#!/usr/bin/env python3
"""Seeds for the Ssh1packet target's message form: a server's PUBLIC_KEY as
the test suite's SSH-1 peer (tests/support/ssh1peer.py) builds it, and the
authentication by RSA challenge with what follows.
Usage: make_ssh1_seeds.py <corpus folder>"""
import os, struct, sys


def string(b):
    return struct.pack(">I", len(b)) + b


def mpint1(n):
    return struct.pack(">H", n.bit_length()) + n.to_bytes((n.bit_length() + 7) // 8, "big")


def public_key(ciphers=(1 << 2) | (1 << 3) | (1 << 5) | (1 << 6), auths=(1 << 2) | (1 << 3)):
    # The layout the test suite's SSH-1 peer sends; its 768-bit server key
    # is below what python3-cryptography makes now, so 1024 and 2048 bits.
    from cryptography.hazmat.primitives.asymmetric import rsa
    server = rsa.generate_private_key(65537, 1024).public_key().public_numbers()
    host = rsa.generate_private_key(65537, 2048).public_key().public_numbers()
    return (b"\x02" + os.urandom(8) + struct.pack(">I", 1024) + mpint1(server.e) + mpint1(server.n) +
            struct.pack(">I", 2048) + mpint1(host.e) + mpint1(host.n) + struct.pack(">III", 0, ciphers, auths))


def messages(mode, items):
    return bytes([mode]) + b"".join(struct.pack(">H", len(m)) + m for m in items)


out = sys.argv[1]
success, failure = b"\x0e", b"\x0f"
challenge = b"\x07" + bytes(range(32))
stdout = b"\x11" + string(b"hello from the server\r\n")
stderr = b"\x12" + string(b"warning\r\n")
exit_status = b"\x14" + struct.pack(">I", 0)
seeds = {
    # First byte: the state by its value modulo 10, 0x08 the message form,
    # 0x10 a cipher, 0x80 compression.
    "public-key": messages(0x28, [public_key()]),
    "public-key-password-only": messages(0x28, [public_key(auths=1 << 3)]),
    "public-key-no-method": messages(0x28, [public_key(auths=1 << 4)]),
    "public-key-no-cipher": messages(0x28, [public_key(ciphers=1 << 1)]),
    "rsa-challenge-not-ours": messages(0x48, [failure, b"\x07" + struct.pack(">H", 1024) + os.urandom(128)]),
    "rsa-challenge": messages(0x48, [failure, challenge, success, success, stdout, stderr, exit_status]),
    "rsa-challenge-cipher-zlib": messages(0x98, [failure, challenge, failure, success, stdout, exit_status]),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
