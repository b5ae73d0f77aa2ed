#!/bin/sh
# Seeds for the Localfiles target from real files: an X authority file made
# by xauth, the glyphs of an 8x16 console font of the kbd package, and the
# head of a map file written by trapwell-makemap (given as the argument,
# e.g. build-test/Corvantel.map) with frame offsets inside its code segment.
# The settings store seed comes from fuzz-make-seeds.
# Usage: make_localfile_seeds.sh <corpus folder> <map file>
set -eu
out=$1
map=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xauth -f "$work/xa" add :0 MIT-MAGIC-COOKIE-1 00112233445566778899aabbccddeeff
xauth -f "$work/xa" add "$(hostname)/unix:1" MIT-MAGIC-COOKIE-1 ffeeddccbbaa99887766554433221100
xauth -f "$work/xa" add 127.0.0.1:12 MIT-MAGIC-COOKIE-1 0123456789abcdef0123456789abcdef
{ printf '\000:1\000'; cat "$work/xa"; } > "$out/xauthority"
{ printf '\000127.0.0.1:12.0\000'; cat "$work/xa"; } > "$out/xauthority-tcp"
# PSF 1 fonts: a 4-byte header, then 256 glyphs of `height` bytes.
zcat /usr/share/consolefonts/Lat15-VGA16.psf.gz | tail -c +5 | head -c 4096 > "$work/font"
{ printf '\002'; cat "$work/font"; } > "$out/console-font-8x16"
zcat /usr/share/consolefonts/Lat15-VGA8.psf.gz | tail -c +5 | head -c 2048 > "$work/font8"
{ printf '\002'; cat "$work/font8"; } > "$out/console-font-8x8"
# Three frames: two inside the code segment, one outside.
python3 - "$map" "$out/crash-map" <<'P'
import re, struct, sys
lines = open(sys.argv[1], "rb").read().split(b"\n")
text = b"\n".join(lines[:40]) + b"\n"
m = re.search(rb"([0-9A-F]{4}):([0-9A-F]{8}) ([0-9A-F]{8})H", text)
start = int(m.group(2), 16)
publics = re.findall(rb"\n ([0-9A-F]{4}):([0-9A-F]{8}) ", text)
offsets = [int(p[1], 16) for p in publics[:2]]
frames = [start + offsets[0] + 5, start + offsets[1] + 9, 0x10]
open(sys.argv[2], "wb").write(b"\x03" + bytes([len(frames) - 1]) + b"".join(struct.pack(">I", f) for f in frames) + text)
P
