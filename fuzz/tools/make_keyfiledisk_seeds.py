#!/usr/bin/env python3
"""Seeds for the Keyfiledisk target from the Keyfiles target's seeds (made by
make_key_seeds.sh): each key file as it lies on disk, with the list entry's
type and file names that make the loader find it. The older own format's
seeds come from fuzz-make-seeds.
Usage: make_keyfiledisk_seeds.py <fuzz/corpus folder>"""
import os, struct, sys

corpus = sys.argv[1]
source = os.path.join(corpus, "Keyfiles")
target = os.path.join(corpus, "Keyfiledisk")
os.makedirs(target, exist_ok=True)
# Keyfiles reader -> Keyfiledisk mode: SSH-2 type 2, SSH-1 type 1; ".ppk"
# is 0x10; 0x80 writes the public file.
modes = {0: 0x02, 1: 0x02, 2: 0x12, 3: 0x01, 4: 0x01, 5: 0x02}
for name in sorted(os.listdir(source)):
    data = open(os.path.join(source, name), "rb").read()
    reader = data[0]
    if reader not in modes:
        continue
    body = data[1:]
    private, public = body, b""
    if reader not in (3, 4) and b"\0" in body:
        private, public = body.split(b"\0", 1)
    mode = modes[reader] | (0x80 if public else 0)
    if reader == 4:  # the VanDyke SSH-1 body
        mode |= 0x04
    seed = bytes([mode]) + struct.pack(">H", len(private)) + private + public
    with open(os.path.join(target, name), "wb") as f:
        f.write(seed)
    if reader == 2:  # the list names the public file; the ".ppk" is found from it
        with open(os.path.join(target, name + "-by-pub"), "wb") as f:
            f.write(bytes([0x1a]) + struct.pack(">H", len(private)) + private)
