#!/usr/bin/env python3
"""Seeds for the Ssh2packet target's mode 2 that go past the log-in: the
messages an OpenSSH server sends after USERAUTH_SUCCESS (the session
channel's confirmation and request replies, terminal output with colours and
modes, stderr, window adjustments, exit status, keep-alives), channels the
server opens (agent, X11, forwarded TCP/IP, an unknown type) and their
data, and public-key log-in (PK_OK, then success).
Usage: make_ssh2_session_seeds.py <corpus folder>"""
import os, struct, sys


def u32(n):
    return struct.pack(">I", n)


def string(b):
    return u32(len(b)) + b


def seed(mode, messages):
    return bytes([mode]) + b"".join(struct.pack(">H", len(m)) + m for m in messages)


accept = b"\x06" + string(b"ssh-userauth")
failure = b"\x33" + string(b"publickey,password,keyboard-interactive") + b"\0"
password = b"\x3c" + string(b"") + string(b"") + string(b"") + u32(1) + string(b"Password: ") + b"\0"
success = b"\x34"
# A PK_OK names the algorithm and the blob the client offered; the client
# signs whatever follows.
pk_ok = b"\x3c" + string(b"ssh-rsa") + string(string(b"ssh-rsa") + string(b"\x01\x00\x01") + string(b"\x00" + b"\xc3" * 128))
global_keepalive = b"\x50" + string(b"keepalive@openssh.com") + b"\x01"
hostkeys = b"\x50" + string(b"hostkeys-00@openssh.com") + b"\x00" + string(string(b"ssh-rsa") + string(b"\x01\x00\x01"))


def confirm(recipient, sender, window=0x200000, packet=0x8000):
    return b"\x5b" + u32(recipient) + u32(sender) + u32(window) + u32(packet)


def open_failure(recipient, reason):
    return b"\x5c" + u32(recipient) + u32(reason) + string(b"open failed") + string(b"en")


def chan_success(n):
    return b"\x63" + u32(n)


def chan_failure(n):
    return b"\x64" + u32(n)


def data(n, text):
    return b"\x5e" + u32(n) + string(text)


def ext(n, text):
    return b"\x5f" + u32(n) + u32(1) + string(text)


def adjust(n, more):
    return b"\x5d" + u32(n) + u32(more)


def request(n, name, reply, rest=b""):
    return b"\x62" + u32(n) + string(name) + bytes([reply]) + rest


def eof(n):
    return b"\x60" + u32(n)


def close(n):
    return b"\x61" + u32(n)


def chan_open(kind, sender, rest=b"", window=0x100000, packet=0x4000):
    return b"\x5a" + string(kind) + u32(sender) + u32(window) + u32(packet) + rest


def agent(body):
    return u32(len(body)) + body


# What a shell prints: a coloured prompt, 256-colour and true-colour SGR,
# the alternate screen, a scroll region, cursor moves, a title, UTF-8.
motd = (b"Linux fuzz 6.1.0-18-amd64 #1 SMP x86_64\r\n\r\n"
        b"\x1b]0;user@fuzz: ~\x07\x1b[01;32muser@fuzz\x1b[00m:\x1b[01;34m~\x1b[00m$ ")
colours = (b"\x1b[38;5;196mred\x1b[48;5;21mon blue\x1b[0m \x1b[38;5;240mgrey\x1b[39;49m "
           b"\x1b[38;2;255;128;0mtrue\x1b[48;2;0;0;0m\x1b[0m\r\n\xe2\x94\x80\xe2\x94\x82 caf\xc3\xa9\r\n")
screen = (b"\x1b[?1049h\x1b[22;0;0t\x1b[1;24r\x1b[?12h\x1b[?25l\x1b[H\x1b[2J\x1b[5;10Hvim\x1b[7m"
          b" INSERT \x1b[27m\x1b[24;1H\x1b[K\x1b[?25h\x1b[?1049l\x1b[23;0;0t\r")
pty_steps = [chan_success(0), chan_success(0), chan_success(0), chan_success(0)]

session = [confirm(0, 0)] + pty_steps + [
    adjust(0, 0x10000), data(0, motd), data(0, colours), data(0, screen), ext(0, b"bash: foo: command not found\r\n"),
    global_keepalive, request(0, b"keepalive@openssh.com", 1), data(0, b"logout\r\n"),
    request(0, b"exit-status", 0, u32(0)), eof(0), close(0)]

agent_open = [chan_open(b"auth-agent@openssh.com", 7), data(1, agent(b"\x0b")),
              data(1, agent(b"\x0d" + string(b"\x00\x00\x00\x07ssh-rsa") + string(b"session id") + u32(0))),
              data(1, agent(b"\x01")), eof(1), close(1)]
x11_open = [chan_open(b"x11", 8, string(b"127.0.0.1") + u32(40000)),
            data(1, b"l\x00\x0b\x00\x00\x00\x12\x00\x10\x00\x00\x00MIT-MAGIC-COOKIE-1\x00\x00" + b"\x00" * 16),
            close(1)]
others = [chan_open(b"forwarded-tcpip", 9, string(b"127.0.0.1") + u32(8080) + string(b"10.0.0.5") + u32(51000)),
          chan_open(b"session", 10), chan_open(b"direct-tcpip", 11, string(b"a") + u32(1) + string(b"b") + u32(2))]

out = sys.argv[1]
seeds = {
    "session-shell": seed(0x02 | 0x30, [accept, failure, success] + session),
    "session-zlib": seed(0x06 | 0x30, [accept, failure, success, confirm(0, 0, 0x40, 0x40)] + pty_steps +
                         [data(0, colours), adjust(0, 0x100000), data(0, screen), close(0)]),
    "session-refused": seed(0x02, [password, success, open_failure(0, 1), global_keepalive]),
    "session-requests-fail": seed(0x02, [password, success, confirm(0, 3), chan_failure(0), chan_failure(0),
                                         chan_success(0), data(0, motd), request(0, b"exit-signal", 0,
                                         string(b"TERM") + b"\0" + string(b"") + string(b""))]),
    "channels-agent": seed(0x02 | 0x30 | 0xC0, [accept, failure, pk_ok, success, confirm(0, 0)] + pty_steps +
                           agent_open + [data(0, motd)]),
    "channels-x11": seed(0x02 | 0x30, [accept, failure, success, confirm(0, 0)] + pty_steps + x11_open +
                         others + [hostkeys]),
    "publickey": seed(0x02 | 0x30 | 0xC0, [accept, failure, pk_ok, success, confirm(0, 0)] + pty_steps +
                      [data(0, motd)]),
    "publickey-refused": seed(0x02 | 0x30 | 0xC0, [accept, failure, failure, password, success]),
}
for name, seed_bytes in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(seed_bytes)
