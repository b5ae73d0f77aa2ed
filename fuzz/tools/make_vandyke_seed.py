#!/usr/bin/env python3
"""Writes an unencrypted VanDyke SSH-2 private key file for the RSA or DSA
key in the PEM file given, with its pass phrase if any (the Keyfiles fuzz
target's seed): a header word, the cipher "none", the key type and the
private numbers (RSA d, p, q, u; DSA p, g, q, y, x) as mpints."""
import base64, struct, sys
from cryptography.hazmat.primitives import serialization


def string(b):
    return struct.pack(">I", len(b)) + b


def mpint(n):
    return string(n.to_bytes((n.bit_length() + 8) // 8, "big"))


key = serialization.load_pem_private_key(open(sys.argv[1], "rb").read(), sys.argv[2].encode() if len(sys.argv) > 2 else None)
numbers = key.private_numbers()
if hasattr(numbers, "iqmp"):
    kind, values = b"ssh-rsa", (numbers.d, numbers.p, numbers.q, numbers.iqmp)
else:
    params = numbers.public_numbers.parameter_numbers
    kind, values = b"ssh-dsa", (params.p, params.g, params.q, numbers.public_numbers.y, numbers.x)
private = b"".join(mpint(n) for n in values)
body = struct.pack(">I", 1) + string(b"") + string(b"none") + string(b"")
body += struct.pack(">I", 11 + len(private)) + string(kind) + private
text = base64.b64encode(body).decode()
print("---- BEGIN VANDYKE SSH2 PRIVATE KEY ----")
print('Comment: "seed vandyke"')
for i in range(0, len(text), 64):
    print(text[i:i + 64])
print("---- END VANDYKE SSH2 PRIVATE KEY ----")
