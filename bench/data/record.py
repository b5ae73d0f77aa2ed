#!/usr/bin/env python3
"""Records rep-C-xterm.rec: ncurses programs in the C locale with TERM=xterm,
where ncurses draws runs of one character with REP (CSI Ps b). Each runs
under `script` on an 80x24 pseudo-terminal, driven by timed keystrokes;
script's log of the output (without its start and end lines) is kept, the
sessions one after another. Not used by the tests; see README.md.

    record.py OUTFILE
"""
import fcntl
import os
import pty
import select
import struct
import sys
import tempfile
import termios
import time

ESC = "\x1b"
DOWN = ESC + "OB"
ITEMS = " ".join(f"{n} 'Item number {n}'" for n in range(1, 13))
CHECKS = " ".join(f"{n} 'Choice {n}' {'on' if n % 3 == 0 else 'off'}" for n in range(1, 11))
SESSIONS = [
    (f"dialog --title Menu --menu 'Pick one of these:' 20 60 12 {ITEMS}",
     [(1, DOWN), (0.3, DOWN), (0.3, DOWN), (0.3, "\r")]),
    (f"dialog --title Checks --checklist 'Pick some:' 18 50 10 {CHECKS}",
     [(1, " "), (0.3, DOWN), (0.3, " "), (0.3, DOWN), (0.3, "\r")]),
    ("sh -c 'for p in 0 10 20 30 40 50 60 70 80 90 100; do echo $p; sleep 0.1; done | "
     "dialog --title Gauge --gauge \"Copying files...\" 10 70 0'", []),
    ("dialog --title Question --yesno 'Do you want to go on?' 8 40", [(1, "\t"), (0.3, "\r")]),
    ("unshare --pid --fork --mount-proc sh -c 'sleep 60 & sleep 61 & exec htop -d 10'", [(2.2, ""), (1.1, "q")]),
]


def drain(fd, seconds):
    end = time.time() + seconds
    while True:
        left = end - time.time()
        if left <= 0:
            return
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                if not os.read(fd, 65536):
                    return
            except OSError:
                return


def record(command, keys, home):
    log = os.path.join(home, "log")
    env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": home, "TERM": "xterm", "LANG": "C", "LC_ALL": "C",
           "SHELL": "/bin/sh", "USER": "user", "LOGNAME": "user"}
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        os.chdir(home)
        os.execvpe("script", ["script", "-q", "-f", "-O", log, "-c", command], env)
    drain(fd, 1.5)
    for delay, text in keys:
        drain(fd, delay)
        os.write(fd, text.encode())
    drain(fd, 2)
    try:
        os.kill(pid, 9)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    with open(log, "rb") as f:
        data = f.read()
    if data.startswith(b"Script started"):
        data = data[data.index(b"\n") + 1:]
    cut = data.rfind(b"\nScript done")
    if cut >= 0:
        data = data[:cut + 1] if data[cut - 1:cut] != b"\r" else data[:cut]
    return data


def main():
    out = b""
    for command, keys in SESSIONS:
        home = tempfile.mkdtemp(prefix="reprec-")
        out += record(command, keys, home)
        os.system(f"rm -rf {home}")
    with open(sys.argv[1], "wb") as f:
        f.write(out)
    print(sys.argv[1], len(out), out.count(b"b") and sum(1 for _ in __import__("re").finditer(rb"\x1b\[\d*b", out)))


if __name__ == "__main__":
    main()
