#!/usr/bin/python3
"""A scripted SSH-1 (protocol 1.5) server for the test suite.

No packaged server speaks SSH-1 any more, so the tests run this one. It is
written from the protocol description alone, on python3-cryptography and
zlib, and is checked against an independent client (plink -1).

One connection per run. Every message the client sends is logged as one JSON
line to --log, so that tests can check what went over the wire.

--inject WHEN:TYPE[:HEX] (repeatable) makes it misbehave: message TYPE, with
HEX as its fields or else fields that a client would take if it took the
message at all, is sent when the client's message named WHEN arrives (before
the answer to it; "+" after the name: right after the answer), or at "start"
before the public key. --inject-delay waits that many seconds first, so that
the message comes in a read of its own.

--hold-opens FILE holds the answers to the client's PORT_OPEN messages
(confirmation or failure) until FILE exists.
"""
import argparse
import hashlib
import json
import os
import select
import socket
import struct
import sys
import time
import warnings
import zlib

warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

MSG = dict(DISCONNECT=1, PUBLIC_KEY=2, SESSION_KEY=3, USER=4, AUTH_RSA=6, AUTH_RSA_CHALLENGE=7,
           AUTH_RSA_RESPONSE=8, AUTH_PASSWORD=9, REQUEST_PTY=10, WINDOW_SIZE=11, EXEC_SHELL=12, EXEC_CMD=13,
           SUCCESS=14, FAILURE=15, STDIN_DATA=16, STDOUT_DATA=17, STDERR_DATA=18, EOF=19, EXITSTATUS=20,
           CHANNEL_OPEN_CONFIRMATION=21, CHANNEL_OPEN_FAILURE=22, CHANNEL_DATA=23, CHANNEL_CLOSE=24,
           CHANNEL_CLOSE_CONFIRMATION=25, AGENT_OPEN=26, X11_OPEN=27, PORT_FORWARD_REQUEST=28, PORT_OPEN=29,
           AGENT_REQUEST_FORWARDING=30, IGNORE=32, EXIT_CONFIRMATION=33, X11_REQUEST_FORWARDING=34, DEBUG=36,
           REQUEST_COMPRESSION=37)
NAMES = {v: k for k, v in MSG.items()}


def crc32(data):
    # Reflected, register from 0, no final inversion: zlib's CRC without
    # its pre- and post-inversion.
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def mpint1(n):
    bits = n.bit_length()
    return struct.pack(">H", bits) + n.to_bytes((bits + 7) // 8, "big")


def sstr(b):
    return struct.pack(">I", len(b)) + b


def swap_words(data):
    return b"".join(data[i:i + 4][::-1] for i in range(0, len(data), 4))


class Direction:
    """One direction of one SSH-1 cipher (server side)."""

    def __init__(self, number, key, sending):
        zero = b"\0" * 8
        self.number = number

        def des(k, enc):
            c = Cipher(algorithms.TripleDES(k), modes.CBC(zero))
            return c.encryptor() if enc else c.decryptor()

        if number == 2:
            self.passes = [des(key[:8], sending)]
        elif number == 3:
            if sending:
                self.passes = [des(key[:8], True), des(key[8:16], False), des(key[16:24], True)]
            else:
                self.passes = [des(key[16:24], False), des(key[8:16], True), des(key[:8], False)]
        elif number == 5:
            # The client receives with the first half, so this side sends with it.
            c = Cipher(algorithms.ARC4(key[:16] if sending else key[16:32]), mode=None)
            self.passes = [c.encryptor()]
        elif number == 6:
            c = Cipher(algorithms.Blowfish(key), modes.CBC(zero))
            self.passes = [c.encryptor() if sending else c.decryptor()]
        else:
            raise ValueError(number)

    def apply(self, data):
        if self.number == 6:
            return swap_words(self.passes[0].update(swap_words(data)))
        for p in self.passes:
            data = p.update(data)
        return data


class Channel:
    """A forwarded connection: the peer's socket and the client's number."""

    def __init__(self, sock, kind):
        self.sock = sock
        self.kind = kind
        self.client = None
        self.open = False
        self.sent_close = self.rcvd_close = False


class Peer:
    def __init__(self, args, conn):
        self.a = args
        self.conn = conn
        self.buf = b""
        self.client_flags = 0
        self.channels = {}
        self.next_channel = 100
        self.listeners = {}
        self.channel_bytes = 0
        self.pausing = False
        self.held_answers = []
        # Forwarded connections are served only once the shell or command
        # runs, as servers do.
        self.started = False
        self.after_start = []
        self.pk = b""
        self.recv_cipher = self.send_cipher = None
        self.inflater = self.deflater = None
        self.log = open(args.log, "a") if args.log else None

    def note(self, **kw):
        if self.log:
            self.log.write(json.dumps(kw) + "\n")
            self.log.flush()

    # -- wire
    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv_packet(self):
        length = struct.unpack(">I", self.read_exact(4))[0]
        if length < 5 or length > 0x40000:
            raise ValueError("bad length %d" % length)
        pad = 8 - length % 8
        body = self.read_exact(pad + length)
        if self.recv_cipher:
            body = self.recv_cipher.apply(body)
        if crc32(body[:-4]) != struct.unpack(">I", body[-4:])[0]:
            raise ValueError("crc")
        payload = body[pad:-4]
        if self.inflater:
            payload = self.inflater.decompress(payload)
        return payload[0], payload[1:]

    def frame(self, payload, pad_bytes=None):
        if self.deflater:
            payload = self.deflater.compress(payload) + self.deflater.flush(zlib.Z_PARTIAL_FLUSH)
        length = len(payload) + 4
        pad = 8 - length % 8
        body = (pad_bytes if pad_bytes is not None else os.urandom(pad)) + payload
        body += struct.pack(">I", crc32(body))
        if self.send_cipher:
            body = self.send_cipher.apply(body)
        return struct.pack(">I", length) + body

    def send(self, typ, data=b""):
        self.conn.sendall(self.frame(bytes([typ]) + data))

    def inject(self, when):
        for spec in self.a.inject or []:
            parts = spec.split(":")
            if parts[0] != when:
                continue
            typ = int(parts[1])
            data = bytes.fromhex(parts[2]) if len(parts) > 2 else self.injected_fields(typ)
            self.note(event="injected", type=typ, when=when)
            time.sleep(self.a.inject_delay)
            self.send(typ, data)

    def injected_fields(self, typ):
        channel = struct.pack(">I", 1)
        return {MSG["PUBLIC_KEY"]: self.pk, MSG["AUTH_RSA_CHALLENGE"]: mpint1(12345),
                MSG["STDOUT_DATA"]: sstr(b"INJECTED"), MSG["STDERR_DATA"]: sstr(b"INJECTED"),
                MSG["EXITSTATUS"]: struct.pack(">I", 0),
                MSG["CHANNEL_OPEN_CONFIRMATION"]: channel + struct.pack(">I", 500),
                MSG["CHANNEL_OPEN_FAILURE"]: channel, MSG["CHANNEL_DATA"]: channel + sstr(b"INJECTED"),
                MSG["CHANNEL_CLOSE"]: channel, MSG["CHANNEL_CLOSE_CONFIRMATION"]: channel,
                MSG["AGENT_OPEN"]: struct.pack(">I", 500), MSG["X11_OPEN"]: struct.pack(">I", 500),
                MSG["PORT_OPEN"]: struct.pack(">I", 500) + sstr(b"127.0.0.1") + struct.pack(">I", 22),
                MSG["IGNORE"]: sstr(b"x"), MSG["DEBUG"]: sstr(b"injected")}.get(typ, b"")

    def start_session(self):
        self.started = True
        for typ, data in self.after_start:
            self.send(typ, data)
        self.after_start = []

    # -- protocol
    def run(self):
        a = self.a
        self.conn.sendall(a.version.encode() + b"\n")
        line = b""
        while not line.endswith(b"\n"):
            c = self.conn.recv(1)
            if not c:
                return False  # a probe of the port, not a client
            line += c
        self.note(event="version", line=line.decode("latin-1").rstrip("\n"))
        self.inject("start")
        if a.hostile in ("len0", "len1", "len2", "len3", "len4", "len40001"):
            n = 0x40001 if a.hostile == "len40001" else int(a.hostile[3:])
            self.conn.sendall(struct.pack(">I", n) + b"\0" * 64)
            self.drain()
            return True
        if a.hostile == "crc":
            pkt = bytearray(self.frame(bytes([MSG["IGNORE"]]) + sstr(b"x")))
            pkt[-1] ^= 1
            self.conn.sendall(bytes(pkt) + self.frame(bytes([MSG["IGNORE"]]) + sstr(b"y")))
            self.drain()
            return True
        host = a.host
        server = rsa.generate_private_key(65537, 768)
        cookie = os.urandom(8)
        hn, he = host.public_key().public_numbers().n, host.public_key().public_numbers().e
        sn, se = server.public_key().public_numbers().n, server.public_key().public_numbers().e
        # "swappedbits" declares each key with the other one's size.
        declared = (1024, 768) if a.hostile == "swappedbits" else (768, 1024)
        pk = (cookie + struct.pack(">I", declared[0]) + mpint1(se) + mpint1(sn) + struct.pack(">I", declared[1]) +
              mpint1(he) + mpint1(hn) + struct.pack(">III", a.protocol_flags, a.ciphers, a.auths))
        if a.hostile == "shortpubkey":
            pk = pk[:20]
        self.pk = pk
        self.send(MSG["PUBLIC_KEY"], pk)
        self.inject("PUBLIC_KEY+")
        typ, data = self.recv_packet()
        if typ != MSG["SESSION_KEY"]:
            self.note(event="unexpected", type=typ)
            return True
        number = data[0]
        if data[1:9] != cookie:
            self.note(event="badcookie")
            return True
        bits = struct.unpack(">H", data[9:11])[0]
        nbytes = (bits + 7) // 8
        enc = data[11:11 + nbytes]
        outer, inner = (host, server) if 1024 > 768 else (server, host)
        mid = outer.decrypt(enc.rjust(outer.key_size // 8, b"\0"), padding.PKCS1v15())
        key = inner.decrypt(mid.rjust(inner.key_size // 8, b"\0"), padding.PKCS1v15())
        sid = hashlib.md5(hn.to_bytes((hn.bit_length() + 7) // 8, "big") +
                          sn.to_bytes((sn.bit_length() + 7) // 8, "big") + cookie).digest()
        key = bytes(k ^ s for k, s in zip(key[:16], sid)) + key[16:]
        self.sid = sid
        self.client_flags = struct.unpack(">I", data[11 + nbytes:15 + nbytes])[0]
        self.note(event="session_key", cipher=number, flags=self.client_flags)
        self.send_cipher = Direction(number, key, True)
        self.recv_cipher = Direction(number, key, False)
        if a.hostile == "pubkey2":
            self.send(MSG["PUBLIC_KEY"], pk)
        self.inject("SESSION_KEY")
        self.send(MSG["SUCCESS"])
        self.inject("SESSION_KEY+")
        if a.hostile == "wrongstate":
            self.send(MSG["AUTH_RSA_CHALLENGE"], mpint1(12345))
            self.drain()
            return True
        try:
            self.session()
        finally:
            for sock in list(self.listeners) + [c.sock for c in self.channels.values() if c.sock]:
                sock.close()
        return True

    @staticmethod
    def load_key(path, bits):
        if path and os.path.exists(path):
            with open(path, "rb") as f:
                return serialization.load_pem_private_key(f.read(), None)
        k = rsa.generate_private_key(65537, bits)
        if path:
            with open(path, "wb") as f:
                f.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))
        return k

    # -- forwarded connections, served while the next packet is awaited
    def host_in_open(self):
        return bool(self.a.protocol_flags & 2 and self.client_flags & 2)

    def packet_ready(self):
        if len(self.buf) < 4:
            return False
        length = struct.unpack(">I", self.buf[:4])[0]
        if length < 5 or length > 0x40000:
            return True  # recv_packet reports it
        return len(self.buf) >= 4 + 8 - length % 8 + length

    def next_packet(self):
        while not self.packet_ready():
            self.pump()
        return self.recv_packet()

    def paused(self):
        if self.pausing and self.a.resume_file and os.path.exists(self.a.resume_file):
            self.pausing = False
            self.note(event="resumed")
        return self.pausing

    def answer_open(self, typ, data, num=None):
        """The answer to a PORT_OPEN; a confirmed channel is served from then on."""
        if self.a.hold_opens and not os.path.exists(self.a.hold_opens):
            self.held_answers.append((typ, data, num))
            self.note(event="open_answer_held")
            return
        self.send(typ, data)
        if num in self.channels:
            self.channels[num].open = True

    def pump(self):
        if self.held_answers and os.path.exists(self.a.hold_opens):
            held, self.held_answers = self.held_answers, []
            for answer in held:
                self.answer_open(*answer)
            self.note(event="open_answers_sent")
        socks = [c.sock for c in self.channels.values() if c.sock is not None and c.open]
        listeners = list(self.listeners) if self.started else []
        rlist = ([] if self.paused() else [self.conn]) + socks + listeners
        ready, _, _ = select.select(rlist, [], [], 0.1)
        for s in ready:
            if s is self.conn:
                chunk = self.conn.recv(65536)
                if not chunk:
                    raise EOFError
                self.buf += chunk
            elif s in self.listeners:
                self.accept(s)
            else:
                self.channel_readable(s)

    def new_channel(self, sock, kind):
        self.next_channel += 1
        self.channels[self.next_channel] = Channel(sock, kind)
        return self.next_channel

    def accept(self, listener):
        conn, addr = listener.accept()
        kind, host, port = self.listeners[listener]
        num = self.new_channel(conn, kind)
        orig = sstr(addr[0].encode()) if self.host_in_open() else b""
        if kind == "x11":
            self.send(MSG["X11_OPEN"], struct.pack(">I", num) + orig)
        else:
            self.send(MSG["PORT_OPEN"], struct.pack(">I", num) + sstr(host) + struct.pack(">I", port) + orig)
        self.note(event="opened", kind=kind, channel=num)

    def channel_readable(self, sock):
        num, c = next((n, c) for n, c in self.channels.items() if c.sock is sock)
        try:
            data = sock.recv(16000)
        except OSError:
            data = b""
        if data:
            self.send(MSG["CHANNEL_DATA"], struct.pack(">I", c.client) + sstr(data))
            return
        sock.close()
        c.sock = None
        c.sent_close = True
        self.send(MSG["CHANNEL_CLOSE"], struct.pack(">I", c.client))
        self.note(event="target_closed", channel=num)
        if c.rcvd_close:
            del self.channels[num]
            self.note(event="channel_done", channel=num)

    def channel_message(self, typ, data):
        """Channel and forwarding messages from the client; False: not one."""
        a = self.a
        if typ == MSG["PORT_FORWARD_REQUEST"]:
            sport, ln = struct.unpack(">II", data[:8])
            host = data[8:8 + ln]
            port = struct.unpack(">I", data[8 + ln:12 + ln])[0]
            self.note(event="port_forward_request", server_port=sport, host=host.decode(), port=port)
            if a.refuse_remote:
                self.send(MSG["FAILURE"])
                return True
            ls = socket.socket()
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ls.bind(("127.0.0.1", sport))
            ls.listen(4)
            self.listeners[ls] = ("remote", host, port)
            self.send(MSG["SUCCESS"])
            if a.ungranted_open:
                self.after_start.append((MSG["PORT_OPEN"], struct.pack(">I", 999) + sstr(host + b".not") +
                                         struct.pack(">I", port) + (sstr(b"127.0.0.1") if self.host_in_open() else b"")))
        elif typ == MSG["X11_REQUEST_FORWARDING"]:
            ln = struct.unpack(">I", data[:4])[0]
            proto = data[4:4 + ln].decode()
            cookie = data[8 + ln:8 + ln + struct.unpack(">I", data[4 + ln:8 + ln])[0]].decode()
            if not a.x11:
                self.note(event="x11_request", proto=proto, cookie=cookie)
                self.send(MSG["FAILURE"])
                return True
            ls = socket.socket()
            ls.bind(("127.0.0.1", 0))
            ls.listen(4)
            self.listeners[ls] = ("x11", None, None)
            self.note(event="x11_request", proto=proto, cookie=cookie, display=ls.getsockname()[1] - 6000)
            self.send(MSG["SUCCESS"])
        elif typ == MSG["AGENT_REQUEST_FORWARDING"]:
            self.note(event="agent_request")
            self.send(MSG["SUCCESS"])
        elif typ == MSG["PORT_OPEN"]:
            client, ln = struct.unpack(">II", data[:8])
            host = data[8:8 + ln].decode()
            port = struct.unpack(">I", data[8 + ln:12 + ln])[0]
            orig = None
            if self.host_in_open():
                ol = struct.unpack(">I", data[12 + ln:16 + ln])[0]
                orig = data[16 + ln:16 + ln + ol].decode()
            self.note(event="port_open", host=host, port=port, originator=orig)
            try:
                sock = socket.create_connection((host, port), timeout=5)
            except OSError:
                self.answer_open(MSG["CHANNEL_OPEN_FAILURE"], struct.pack(">I", client))
                return True
            num = self.new_channel(sock, "local")
            self.channels[num].client = client
            self.answer_open(MSG["CHANNEL_OPEN_CONFIRMATION"], struct.pack(">II", client, num), num)
        elif typ == MSG["CHANNEL_OPEN_CONFIRMATION"]:
            num, client = struct.unpack(">II", data[:8])
            c = self.channels.get(num)
            if c:
                c.client, c.open = client, True
            self.note(event="confirmed", channel=num)
        elif typ == MSG["CHANNEL_OPEN_FAILURE"]:
            num = struct.unpack(">I", data)[0]
            self.note(event="channel_open_failure", channel=num)
            c = self.channels.pop(num, None)
            if c and c.sock:
                c.sock.close()
        elif typ == MSG["CHANNEL_DATA"]:
            num, ln = struct.unpack(">II", data[:8])
            c = self.channels.get(num)
            if c and c.sock:
                c.sock.sendall(data[8:8 + ln])
            self.channel_bytes += ln
            if a.pause_after and not self.pausing and self.channel_bytes >= a.pause_after:
                a.pause_after = 0
                self.pausing = True
                self.note(event="paused")
        elif typ == MSG["CHANNEL_CLOSE"]:
            num = struct.unpack(">I", data)[0]
            self.note(event="channel_close", channel=num)
            c = self.channels.get(num)
            if not c:
                return True
            c.rcvd_close = True
            self.send(MSG["CHANNEL_CLOSE_CONFIRMATION"], struct.pack(">I", c.client))
            if c.sent_close:
                del self.channels[num]
                self.note(event="channel_done", channel=num)
            elif c.sock:
                try:
                    c.sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
        elif typ == MSG["CHANNEL_CLOSE_CONFIRMATION"]:
            self.note(event="close_confirmation", channel=struct.unpack(">I", data)[0])
        else:
            return False
        return True

    def drain(self):
        try:
            self.conn.settimeout(60)
            while self.conn.recv(65536):
                pass
        except OSError:
            pass

    def session(self):
        a = self.a
        authed = False
        ignores = 0
        challenge = None
        stdin = hashlib.sha256()
        stdin_len = 0
        command = None
        while True:
            try:
                typ, data = self.next_packet()
            except (EOFError, ConnectionError):
                self.note(event="closed")
                return
            name = NAMES.get(typ, str(typ))
            if typ == MSG["IGNORE"]:
                ignores += 1
                continue
            self.inject(name)
            if typ == MSG["USER"]:
                self.note(event="user", name=data[4:].decode("latin-1"))
                self.send(MSG["FAILURE"] if not a.no_auth else MSG["SUCCESS"])
                authed = a.no_auth
            elif typ == MSG["AUTH_PASSWORD"]:
                pw = data[4:4 + struct.unpack(">I", data[:4])[0]].decode("latin-1")
                self.note(event="password", ok=pw == a.password, ignores_before=ignores, length=len(pw))
                authed = pw == a.password
                self.send(MSG["SUCCESS"] if authed else MSG["FAILURE"])
            elif typ == MSG["AUTH_RSA"]:
                bits = struct.unpack(">H", data[:2])[0]
                n = int.from_bytes(data[2:2 + (bits + 7) // 8], "big")
                self.note(event="auth_rsa", known=bool(a.rsa_pub) and n == a.rsa_n)
                if a.hostile == "shortchallenge":
                    self.send(MSG["AUTH_RSA_CHALLENGE"], b"\0")
                    continue
                if not a.rsa_pub or n != a.rsa_n:
                    self.send(MSG["FAILURE"])
                    continue
                challenge = os.urandom(32)
                pub = rsa.RSAPublicNumbers(a.rsa_e, a.rsa_n).public_key()
                ct = int.from_bytes(pub.encrypt(challenge, padding.PKCS1v15()), "big")
                self.send(MSG["AUTH_RSA_CHALLENGE"], mpint1(ct))
            elif typ == MSG["AUTH_RSA_RESPONSE"]:
                ok = challenge is not None and data == hashlib.md5(challenge + self.sid).digest()
                self.note(event="rsa_response", ok=ok)
                authed = ok
                self.send(MSG["SUCCESS"] if ok else MSG["FAILURE"])
            elif not authed:
                self.note(event="unauthenticated", type=name)
                self.send(MSG["FAILURE"])
            elif typ == MSG["REQUEST_COMPRESSION"]:
                level = struct.unpack(">I", data)[0]
                self.note(event="compression", level=level)
                if a.compression:
                    self.send(MSG["SUCCESS"])
                    self.inflater = zlib.decompressobj()
                    self.deflater = zlib.compressobj(level)
                    if a.hostile == "bomb":
                        self.send(MSG["IGNORE"], sstr(b"\0" * 0x80000))
                else:
                    self.send(MSG["FAILURE"])
            elif typ == MSG["REQUEST_PTY"]:
                ln = struct.unpack(">I", data[:4])[0]
                term = data[4:4 + ln].decode()
                rows, cols = struct.unpack(">II", data[4 + ln:12 + ln])
                modes = data[20 + ln:]
                self.note(event="pty", term=term, rows=rows, cols=cols, modes=len(modes))
                self.send(MSG["SUCCESS"])
            elif typ == MSG["WINDOW_SIZE"]:
                rows, cols = struct.unpack(">II", data[:8])
                self.note(event="window_size", rows=rows, cols=cols)
            elif typ == MSG["EXEC_SHELL"]:
                self.note(event="shell")
                self.start_session()
                self.out(a.banner.encode() + b"\r\n" + a.prompt.encode())
            elif typ == MSG["EXEC_CMD"]:
                command = data[4:].decode()
                self.note(event="exec", command=command)
                self.start_session()
                if command.startswith("echo "):
                    self.out(command[5:].encode() + b"\n")
                    self.exit(0)
                elif command.startswith("gen "):
                    n = int(command[4:])
                    block = hashlib.sha256(b"gen").digest() * 1024
                    sent = 0
                    while sent < n:
                        piece = block[:min(len(block), n - sent, 16000)]
                        self.out(piece)
                        sent += len(piece)
                    self.exit(0)
                # "sha256": answered at EOF
            elif typ == MSG["STDIN_DATA"]:
                chunk = data[4:]
                if command is None:
                    # The shell echoes what it is sent.
                    self.note(event="stdin", data=chunk.decode("latin-1"))
                    self.out(chunk)
                else:
                    stdin.update(chunk)
                    stdin_len += len(chunk)
            elif typ == MSG["EOF"]:
                self.note(event="eof", length=stdin_len)
                if command == "sha256":
                    self.out(stdin.hexdigest().encode() + b"\n")
                self.exit(0)
            elif typ == MSG["EXIT_CONFIRMATION"]:
                self.note(event="exit_confirmation")
                return
            elif typ == MSG["DEBUG"]:
                self.note(event="debug", text=data[4:].decode("latin-1"))
            elif self.channel_message(typ, data):
                pass
            else:
                self.note(event="other", type=name)
            self.inject(name + "+")

    def out(self, data):
        for i in range(0, len(data), 16000):
            self.send(MSG["STDOUT_DATA"], sstr(data[i:i + 16000]))

    def exit(self, code):
        if self.a.agent_open:
            self.send(MSG["AGENT_OPEN"], struct.pack(">I", 7))
        self.send(MSG["EXITSTATUS"], struct.pack(">I", code))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--log")
    p.add_argument("--hostkey")
    p.add_argument("--version", default="SSH-1.5-TestPeer_1.0")
    p.add_argument("--ciphers", type=int, default=(1 << 2) | (1 << 3) | (1 << 5) | (1 << 6))
    p.add_argument("--auths", type=int, default=(1 << 2) | (1 << 3))
    p.add_argument("--protocol-flags", type=int, default=0)
    p.add_argument("--password", default="secret")
    p.add_argument("--rsa-pub")
    p.add_argument("--no-auth", action="store_true")
    p.add_argument("--compression", action="store_true")
    p.add_argument("--hostile", default="")
    p.add_argument("--banner", default="Welcome")
    p.add_argument("--prompt", default="login-script-prompt$ ")
    p.add_argument("--agent-open", action="store_true")
    p.add_argument("--connections", type=int, default=1)
    p.add_argument("--x11", action="store_true")
    p.add_argument("--refuse-remote", action="store_true")
    p.add_argument("--ungranted-open", action="store_true")
    p.add_argument("--pause-after", type=int, default=0)
    p.add_argument("--resume-file")
    p.add_argument("--inject", action="append")
    p.add_argument("--inject-delay", type=float, default=0)
    p.add_argument("--hold-opens")
    a = p.parse_args()
    a.rsa_n = a.rsa_e = None
    if a.rsa_pub:
        bits, e, n = open(a.rsa_pub).read().split()[:3]
        a.rsa_e, a.rsa_n = int(e), int(n)
    a.host = Peer.load_key(a.hostkey, 1024)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if a.pause_after:
        # A fixed, small buffer: while this side does not read, the client
        # soon has to hold back instead of the kernel taking everything.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.bind(("127.0.0.1", a.port))
    s.listen(4)
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(s.getsockname()[1]))
        os.rename(tmp, a.port_file)
    served = 0
    while served < a.connections:
        conn, _addr = s.accept()
        try:
            served += 1 if Peer(a, conn).run() else 0
        except (EOFError, ValueError, ConnectionError) as e:
            served += 1
            Peer(a, conn).note(event="error", text=str(e))
        finally:
            conn.close()


if __name__ == "__main__":
    sys.exit(main())
