#!/usr/bin/env python3
"""Writes an unencrypted VanDyke SSH-2 private key file for the RSA key in
the PEM file given (the Keyfiles fuzz target's seed): a header word, the
cipher "none", the key type and the private numbers d, p, q, u as mpints."""
import base64, struct, sys
from cryptography.hazmat.primitives import serialization


def string(b):
    return struct.pack(">I", len(b)) + b


def mpint(n):
    return string(n.to_bytes((n.bit_length() + 8) // 8, "big"))


key = serialization.load_pem_private_key(open(sys.argv[1], "rb").read(), None)
numbers = key.private_numbers()
private = b"".join(mpint(n) for n in (numbers.d, numbers.p, numbers.q, numbers.iqmp))
body = struct.pack(">I", 1) + string(b"") + string(b"none") + string(b"")
body += struct.pack(">I", 11 + len(private)) + string(b"ssh-rsa") + private
text = base64.b64encode(body).decode()
print("---- BEGIN VANDYKE SSH2 PRIVATE KEY ----")
print('Comment: "seed vandyke"')
for i in range(0, len(text), 64):
    print(text[i:i + 64])
print("---- END VANDYKE SSH2 PRIVATE KEY ----")
