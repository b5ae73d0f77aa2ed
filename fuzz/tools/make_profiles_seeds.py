#!/usr/bin/env python3
"""Seeds for the Profiles target in the layouts of the older profiles file
versions, which the reader still takes and the program no longer writes
(fuzz-make-seeds writes the current one): the same small tree (the root, a
folder with an SSH host using key files and forwards and a Telnet host, and
a serial profile) once per version where the record changes. Each seed is
the deciphered content after the target's mode byte 0.
Usage: make_profiles_seeds.py <corpus folder>"""
import os, struct, sys

VERSIONS = [10, 12, 14, 16, 17, 18, 21, 22, 23, 25, 27, 29, 31, 32, 34, 36, 38]


def u8(x):
    return struct.pack("<B", x & 0xFF)


def u16(x):
    return struct.pack("<H", x & 0xFFFF)


def u32(x):
    return struct.pack("<I", x & 0xFFFFFFFF)


class Writer:
    def __init__(self, v):
        self.v = v

    def chars(self, text):
        return text.encode("utf-16-le") if self.v >= 32 else text.encode("latin-1")

    def string(self, text):
        # Count with the NUL; None is an absent optional string.
        if text is None:
            return u32(0)
        return u32(len(text) + 1) + self.chars(text + "\0")

    def port_text(self, text):
        return u32(len(text)) + self.chars(text)

    def small(self, x):
        return u32(x) if self.v >= 18 else u8(x)

    def font(self, face, height=-13):
        b = struct.pack("<iiiii", height, 0, 0, 0, 400) + bytes([0, 0, 0, 0, 3, 2, 1, 49])
        face = (face + "\0" * 32)[:32]
        return b + self.chars(face)

    def ports(self, ports):
        v = self.v
        b = u32(len(ports))
        for local, remote, host, comment, protocol in ports:
            b += u16(local) + u16(remote)
            if v >= 14:
                b += self.port_text(host)
            if v >= 27:
                b += self.port_text(comment)
            if v >= 22:
                b += u32(protocol)
        return b

    def record(self, p, links, last):
        v = self.v
        b = b""
        if v >= 15:
            b += u32(1700000000 + p.get("index", 0))
        if v >= 23:
            b += u32(0xFF000000 + p.get("index", 0))
        for field in ("name", "host", "username", "password", "windowtitle"):
            b += self.string(p.get(field, ""))
        if v >= 29:
            b += self.string(p.get("statusbar", "%v|%c|%d|%n|%m"))
        if v >= 25:
            b += self.string(p.get("answerback"))
        if v >= 34:
            b += self.string(p.get("termtype"))
        if v >= 35:
            b += self.string(p.get("serialport"))
        if v >= 25:
            pairs = 30 if v >= 39 else 10
            for key in ("waitfor", "thensend"):
                texts = p.get(key, [])[:pairs]
                for t in texts:
                    b += self.string(t)
                if len(texts) < pairs:
                    b += u32(0)
        if v >= 31:
            b += u32(p.get("hidden", 0))
        if v >= 19:
            b += self.string(p.get("beep", ""))
        b += u32(p.get("port", 22)) if v >= 18 else u16(p.get("port", 22))
        if v >= 36:
            b += u32(p.get("baud", 9600)) + u32(8) + u32(0) + u32(1) + u32(0)
        b += self.font(p.get("face", "Courier New"), p.get("height", -13))
        b += u32(p.get("flags", 0x480000))
        if v >= 28:
            b += u32(p.get("flags2", 0))
        if v >= 38:
            b += u32(p.get("keepalives", 60))
        b += self.small(p.get("protocol", 1))
        if v >= 20:
            b += u32(p.get("initx", 80)) + u32(p.get("inity", 25))
        if v >= 18:
            b += u32(p.get("sshver", 0))
        elif v == 17:
            b += u8(p.get("sshver", 0))
        else:
            b += b"\0\0"
        b += self.small(p.get("authtype", 2))
        if v >= 26:
            b += u32(p.get("ssh1keyid", 0)) + u32(p.get("ssh2keyid", 0))
        else:
            key1 = p.get("key1", "")
            b += u32(len(key1) + 1) + key1.encode("latin-1") + b"\0"
            if v >= 21:
                key2 = p.get("key2", "")
                b += u32(len(key2) + 1) + key2.encode("latin-1") + b"\0"
        if v >= 24:
            b += self.string(p.get("scplocal")) + self.string(p.get("scpremote"))
        b += self.small(6)
        if v <= 16:
            b += bytes(p.get("inherit", [0, 0, 0, 0]))
        b += self.small(p.get("terminal", 2))
        if v >= 11:
            b += self.small(p.get("connectaction", 0))
        if v >= 12:
            b += self.ports(p.get("local", []))
        if v >= 13:
            b += self.ports(p.get("remote", []))
        if v >= 16:
            b += u32(p.get("colours", 1))
        if v >= 30:
            b += u32(p.get("input", 1))
        if v >= 33:
            b += u32(p.get("icon", 0))
        if v >= 37:
            b += u32(p.get("connects", 0))
        for link in links:
            b += u32(link)
        return b + u8(1 if last else 0)


TREE = [
    ({"name": "Default", "index": 0}, (-1, 1, -1)),
    ({"name": "Servers", "index": 1, "flags": 0x480040, "inherit": [1, 0, 1, 0]}, (0, 2, 4)),
    ({"name": "web", "index": 2, "host": "web.example.org", "username": "deploy", "port": 2222,
      "key1": "/home/user/.ssh/identity", "key2": "/home/user/.ssh/id_rsa.cvk", "sshver": 2,
      "waitfor": ["$ ", "# "], "thensend": ["uptime\\n", "exit\\n"], "hidden": 2, "answerback": "vt100",
      "local": [(8080, 80, "intranet", "web", 0), (2121, 21, "ftp.example.org", "", 1)],
      "remote": [(5900, 5901, "localhost", "vnc", 0)], "scplocal": "/tmp", "scpremote": "/var/www",
      "connectaction": 3, "flags": 0x480400, "colours": 0, "icon": -1}, (1, -1, 3)),
    ({"name": "bbs", "index": 3, "host": "bbs.example.org", "port": 23, "protocol": 0, "terminal": 1,
      "termtype": "ansi", "beep": "bell.wav"}, (1, -1, -1)),
    ({"name": "console", "index": 4, "protocol": 3, "serialport": "/dev/ttyS0", "baud": 115200}, (0, -1, -1)),
]


def content(v, tree=TREE):
    w = Writer(v)
    b = u8(v)
    if v >= 15:
        b += u32(1700000000)
    if v >= 23:
        b += u32(0xFF000010)
    for i, (p, links) in enumerate(tree):
        b += w.record(p, links, i == len(tree) - 1)
    return b


if __name__ == "__main__":
    out = sys.argv[1]
    for v in VERSIONS:
        with open(os.path.join(out, "plain-version-%d" % v), "wb") as f:
            f.write(b"\0" + content(v))
