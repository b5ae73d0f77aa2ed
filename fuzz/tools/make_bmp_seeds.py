#!/usr/bin/env python3
"""Seeds for the Backgroundimage target: BMP forms that image programs write
and fuzz-make-seeds does not (it writes through the toolkit's own writer):
run-length coded 4 and 8 bit, bit-field 16 and 32 bit with the newer
information headers, the old OS/2 header, a picture stored top down, and a
header that claims a picture far larger than its file. Each seed starts
with the target's mode byte (0: the name ends in ".bmp").
Usage: make_bmp_seeds.py <corpus folder>"""
import os, struct, sys


def bmp(info, pixels, palette=b""):
    offset = 14 + len(info) + len(palette)
    header = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    return header + info + palette + pixels


def info40(width, height, bits, compression=0, image_size=0, colours=0):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, image_size, 2835, 2835, colours, 0)


def info_v4(width, height, bits, masks, size=108):
    base = struct.pack("<IiiHHIIiiII", size, width, height, 1, bits, 3, 0, 2835, 2835, 0, 0)
    rest = struct.pack("<IIII", *masks) + b"sRGB" + bytes(36) + bytes(12)
    if size == 124:
        rest += struct.pack("<IIII", 4, 0, 0, 0)
    return base + rest


def grey_palette(n):
    return b"".join(bytes([i * 255 // max(n - 1, 1)] * 3 + [0]) for i in range(n))


seeds = {
    # 8 bit run-length: runs, an absolute run, a move, line and picture ends.
    "bmp-rle8": bmp(info40(8, 3, 8, 1, colours=4), b"\x04\x01\x04\x02\x00\x00" + b"\x00\x04\x01\x02\x03\x01" +
                    b"\x00\x02\x02\x00\x02\x03\x00\x00" + b"\x08\x00\x00\x01", grey_palette(4)),
    # 4 bit run-length, with an absolute run of odd length.
    "bmp-rle4": bmp(info40(8, 2, 4, 2, colours=16), b"\x08\x12\x00\x00\x00\x05\x12\x34\x50\x00\x00\x01",
                    grey_palette(16)),
    "bmp-4bit": bmp(info40(8, 2, 4, colours=16), b"\x01\x23\x45\x67" * 2, grey_palette(16)),
    # 16 bit 5-6-5 by bit fields after the 40-byte header.
    "bmp-565": bmp(info40(2, 2, 16, 3) + struct.pack("<III", 0xF800, 0x07E0, 0x001F),
                   struct.pack("<HHHH", 0xF800, 0x07E0, 0x001F, 0xFFFF)),
    # 32 bit with an alpha mask, version 4 and 5 headers.
    "bmp-v4-alpha": bmp(info_v4(2, 2, 32, (0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)),
                        struct.pack("<IIII", 0x80FF0000, 0xFF00FF00, 0x400000FF, 0x00FFFFFF)),
    "bmp-v5": bmp(info_v4(2, 1, 32, (0x00FF0000, 0x0000FF00, 0x000000FF, 0), 124), struct.pack("<II", 1, 2)),
    # The OS/2 header: 16-bit sizes, three-byte palette entries.
    "bmp-os2": bmp(struct.pack("<IHHHH", 12, 2, 2, 1, 24), b"\x00\x00\xff\x00\xff\x00\x00\x00" +
                   b"\xff\x00\x00\xff\xff\xff\x00\x00"),
    # Stored from the top row down.
    "bmp-top-down": bmp(info40(2, -2, 24), b"\x00\x00\xff\x00\xff\x00\x00\x00" + b"\xff\x00\x00\xff\xff\xff\x00\x00"),
    # A header that promises 30000 by 30000 pixels.
    "bmp-huge-claim": bmp(info40(30000, 30000, 24), b"\x00" * 64),
}
out = sys.argv[1]
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"\x00" + data)
