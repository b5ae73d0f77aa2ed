#!/bin/sh
# Seeds for the Scptransfer target: what a real OpenSSH "scp -f" sends for a
# small tree (with and without times) and for one file, each named "top" as
# the target's download asks, cut into the target's pieces (a length byte
# of at most 127, then the bytes). Usage: record_scp_stream.sh <corpus folder>
set -eu
out=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p top/sub one names/top/hollow
printf 'hello world\n' > top/a.txt
printf 'one file\n' > one/top
head -c 300 /dev/urandom > top/sub/bin
: > top/sub/empty
acks() { python3 -c 'import sys; sys.stdout.buffer.write(b"\0" * 64)'; }
acks | scp -r -f top > tree.bin
acks | scp -r -p -f top > tree-times.bin
(cd one && acks | scp -f top) > single.bin
# Names the download escapes or decodes, and an empty folder.
printf 'colon\n' > 'names/top/a:b'
printf 'percent\n' > 'names/top/100%'
printf 'umlaut\n' > "names/top/$(printf '\303\244')"
(cd names && acks | scp -r -f top) > names.bin
# What scp answers for a source that is not there.
acks | scp -f missing > missing.bin 2>/dev/null || true
python3 - "$out" <<'P'
import os, sys
out = sys.argv[1]
def pieces(stream, mode, size):
    data = bytes([mode])
    for i in range(0, len(stream), size):
        chunk = stream[i:i + size]
        data += bytes([len(chunk)]) + chunk
    return data
tree = open("tree.bin", "rb").read()
times = open("tree-times.bin", "rb").read()
single = open("single.bin", "rb").read()
names = open("names.bin", "rb").read()
missing = open("missing.bin", "rb").read()
# First byte: bit 0 download, bit 1 UTF-8 profile, the rest the window (for a
# download bit 2 fills the disk).
seeds = {"scp-f-tree": pieces(tree, 0x01, 127), "scp-f-tree-utf8-small": pieces(tree, 0x03, 13),
         "scp-f-file": pieces(single, 0x01, 127),
         "scp-f-tree-times": pieces(times, 0x05, 127), "upload-acks": pieces(b"\0" * 12, 0x40, 1)}
seeds["scp-f-names"] = pieces(names, 0x01, 127)
seeds["scp-f-names-utf8"] = pieces(names, 0x03, 127)
seeds["scp-f-missing"] = pieces(missing, 0x01, 127)
# A download of 2000 bytes while the local disk fills up at 1 KiB (bit 2).
seeds["scp-f-disk-full"] = pieces(b"C0644 2000 top\n" + bytes(range(250)) * 8 + b"\0", 0x05, 127)
for name, data in seeds.items():
    open(os.path.join(out, name), "wb").write(data)
P
