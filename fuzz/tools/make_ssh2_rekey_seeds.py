#!/usr/bin/env python3
"""Seeds for the Ssh2packet target's mode 1 that reach a re-key the server
starts after the log-in: a key exchange recorded from a real sshd (see
record_ssh2_kex.py), the log-in and the session, then the server's KEXINIT
with channel messages (data, window adjusts, a forwarded channel's open and
its data, DEBUG and IGNORE) before its exchange reply and NEWKEYS, and the
channels going on under the new keys. The reply is the recorded one again:
the re-key is signed by the host key accepted at the first exchange. Three
connections: a shell session; a command with agent forwarding on, whose
forwarded agent channel opens during the re-key; and a command fed as an
SCP upload is (mode 1 with bit 3), its input waiting while the keys change.

Usage: make_ssh2_rekey_seeds.py <corpus folder>"""
import os, shutil, struct, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from record_ssh2_kex import record  # noqa: E402


def u32(n):
    return struct.pack(">I", n)


def string(b):
    return u32(len(b)) + b


def framed(first, messages):
    return bytes([first]) + b"".join(struct.pack(">H", len(m)) + m for m in messages)


accept = b"\x06" + string(b"ssh-userauth")
success = b"\x34"
debug = b"\x04\x01" + string(b"re-key under way") + string(b"")
ignore = b"\x02" + string(b"\x00" * 16)


def confirm(recipient, sender, window=0x200000, packet=0x8000):
    return b"\x5b" + u32(recipient) + u32(sender) + u32(window) + u32(packet)


def chan_success(n):
    return b"\x63" + u32(n)


def data(n, text):
    return b"\x5e" + u32(n) + string(text)


def adjust(n, more):
    return b"\x5d" + u32(n) + u32(more)


def request(n, name, reply, rest=b""):
    return b"\x62" + u32(n) + string(name) + bytes([reply]) + rest


def eof(n):
    return b"\x60" + u32(n)


def close(n):
    return b"\x61" + u32(n)


def agent(body):
    return u32(len(body)) + body


def main():
    out = sys.argv[1]
    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    # sshd will not start without its privilege separation folder.
    try:
        os.makedirs("/run/sshd", exist_ok=True)
    except OSError:
        pass
    with tempfile.TemporaryDirectory() as folder:
        kexinit, reply, newkeys = record(sshd, folder, "rsa", "no", "curve25519-sha256")
    exchange = [kexinit, reply, newkeys]
    # The same exchange again, the server's channel messages amid it.
    def rekey(during):
        return [kexinit] + during + [reply, newkeys]

    ending = [request(0, b"exit-status", 0, u32(0)), eof(0), close(0)]
    # Shell: the terminal's and the shell's requests granted.
    shell = exchange + [accept, success, confirm(0, 0), chan_success(0), chan_success(0),
                        data(0, b"user@fuzz:~$ ")]
    shell += rekey([data(0, b"output during the re-key\r\n"), adjust(0, 0x10000), debug, ignore,
                    data(0, b"user@fuzz:~$ ")])
    shell += [data(0, b"after the re-key\r\n"), adjust(0, 0x10000)] + ending
    # A command with agent forwarding: the agent request and the command
    # granted, then the server's agent channel opens amid the re-key and
    # asks for the identities; the answer waits for the new keys.
    forward = exchange + [accept, success, confirm(0, 0), chan_success(0), chan_success(0), data(0, b"\x00")]
    forward += rekey([b"\x5a" + string(b"auth-agent@openssh.com") + u32(7) + u32(0x100000) + u32(0x4000),
                      data(1, agent(b"\x0b")), adjust(0, 0x8000), data(1, agent(b"\x01"))])
    forward += [data(1, agent(b"\x0b")), eof(1), close(1), adjust(0, 0x20000)] + ending
    # An SCP upload: "scp -t" acknowledges the header and the file as a
    # server's scp does; the window it opens during the re-key is used only
    # once the keys are in place.
    upload = exchange + [accept, success, confirm(0, 0, 0x8000), chan_success(0), chan_success(0),
                         data(0, b"\x00"), adjust(0, 0x20000)]
    upload += rekey([adjust(0, 0x20000), data(0, b"\x00"), ignore])
    upload += [adjust(0, 0x40000), data(0, b"\x00"), adjust(0, 0x40000)] + ending
    seeds = {
        "rekey-session": framed(0x01, shell),
        "rekey-agent-forward": framed(0x09, forward),
        "rekey-scp-upload": framed(0x09, upload),
    }
    for name, seed_bytes in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(seed_bytes)


if __name__ == "__main__":
    main()
