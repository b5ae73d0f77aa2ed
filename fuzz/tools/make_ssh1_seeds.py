#!/usr/bin/env python3
"""Seeds for the Ssh1packet target's message form: a server's PUBLIC_KEY as
the test suite's SSH-1 peer (tests/support/ssh1peer.py) builds it, the
authentication by RSA challenge with what follows, the answers to each
request the client makes after the log-in, the session's messages under
each cipher and compression; and raw packets around the packet layer's
limits.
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


def crc32(data):
    # The packet layer's CRC: reflected, register from 0, no final inversion.
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    return crc


def packet(payload, crc_ok=True):
    # Without a cipher: length, padding of zeros, payload, CRC.
    length = len(payload) + 4
    padding = bytes(8 - length % 8)
    crc = crc32(padding + payload) ^ (0 if crc_ok else 1)
    return struct.pack(">I", length) + padding + payload + struct.pack(">I", crc)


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
session = [stdout, stderr, b"\x20" + string(b"ignored"), b"\x24" + string(b"debug text"),
           b"\x1d" + struct.pack(">I", 3) + string(b"127.0.0.1") + struct.pack(">I", 80),
           b"\x1b" + struct.pack(">I", 4), b"\x1a" + struct.pack(">I", 5),
           b"\x17" + struct.pack(">I", 0) + string(b"data for no channel"), b"\x18" + struct.pack(">I", 0),
           exit_status, b"\x01" + string(b"bye")]
seeds.update({
    # The session up (state index 0) without cipher, then under each cipher
    # (bits 5-6 pick DES, 3DES, RC4, Blowfish), the last also compressed.
    "session": messages(0x28, session),
    "session-des": messages(0x1e, session),
    "session-3des": messages(0x3c, session),
    "session-rc4": messages(0x5a, session),
    "session-blowfish": messages(0x78, session),
    "session-rc4-zlib": messages(0xdc, session),
    # Answers to what the client asks after the log-in, one state each:
    # authentication (password after RSA fails), X11, agent, terminal,
    # compression, remote forward, and after the close.
    "password-after-rsa": messages(0x48, [failure, failure, success, stdout]),
    "x11-refused": messages(0x49, [failure, success, stdout]),
    "agent-granted": messages(0x4a, [success, success, stdout]),
    "pty-refused": messages(0x2d, [failure, stdout, exit_status]),
    "compression-granted": messages(0x38, [success, stdout, exit_status]),
    "remote-forward-refused": messages(0x39, [failure, failure, success]),
    "after-close": messages(0x58, [stdout, success, b"\x01" + string(b"closed")]),
})
# Raw bytes (no message form): a whole packet, one with a bad CRC, and
# lengths at and past the limit.
seeds["raw-packet"] = b"\x00" + packet(stdout) + packet(b"\x20" + string(b""))
seeds["raw-bad-crc"] = b"\x00" + packet(stdout, False)
seeds["raw-length-limit"] = b"\x00" + struct.pack(">I", 0x40000) + bytes(64)
seeds["raw-length-over"] = b"\x00" + struct.pack(">I", 0x40001) + bytes(8)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
