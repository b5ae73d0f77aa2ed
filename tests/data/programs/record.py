#!/usr/bin/env python3
"""Records the program sessions in this folder under the C locale: each
program runs on a pseudo-terminal of a fixed size with TERM set, driven by
timed keystrokes, and every byte it writes to the terminal is kept as
NAME-TERM-COLUMNSxROWS.rec. Not used by the tests; see README.md.

    record.py OUTDIR [NAME ...]
"""
import fcntl
import importlib.util
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The home folder (files to edit and list, a coloured prompt) is the one the
# recordings in ../term are made with.
_spec = importlib.util.spec_from_file_location("termrecord", os.path.join(HERE, "..", "term", "record.py"))
termrecord = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(termrecord)

ESC = "\x1b"
ISOLATED = "unshare --pid --fork --mount-proc sh -c"
FRUITS = "1 Apple 2 Banana 3 Cherry 4 Date 5 Elderberry 6 Fig 7 Grape 8 Hazelnut"
BACKTITLE = "--backtitle 'Package set-up'"


def keys_for(term):
    """The arrows and function keys as each type sends them: the programs
    below put the keypad in application mode; vt100 has no F5 to F10."""
    return {
        "down": ESC + "OB",
        "up": ESC + "OA",
        "right": ESC + "OC",
        "f9": ESC + "9" if term == "vt100" else ESC + "[20~",
        "f10": ESC + "0" if term == "vt100" else ESC + "[21~",
    }


def sessions(term, size, repo):
    k = keys_for(term)
    down, up, right = k["down"], k["up"], k["right"]
    columns, rows = size
    # dialog's boxes grow with the screen.
    h, w = (20, 70) if columns > 100 else (15, 50)
    return {
        "dialog-menu": (f"dialog {BACKTITLE} --title 'Fruit' --menu 'Choose a fruit to install:' {h} {w} 6 {FRUITS}",
                        [(1.2, down), (0.4, down), (0.4, down), (0.4, up), (0.6, "\r")]),
        "dialog-checklist": (f"dialog {BACKTITLE} --title 'Parts' --checklist 'Parts to build:' {h} {w} 5 "
                             "core 'The core library' on docs 'Manual pages' off tests 'Test suite' on "
                             "bench 'Benchmarks' off fuzz 'Fuzz targets' off",
                             [(1.2, down), (0.4, " "), (0.4, down), (0.4, " "), (0.4, down + down), (0.4, " "),
                              (0.6, "\r")]),
        "dialog-gauge": ("(for p in 0 7 15 30 45 62 80 91 100; do echo $p; sleep 0.3; done) | "
                         f"dialog {BACKTITLE} --title 'Copying' --gauge 'Copying the files...' 8 {w} 0", [(3.6, "")]),
        "dialog-yesno": (f"dialog {BACKTITLE} --title 'Confirm' --yesno 'Remove the old files?\\n\\n"
                         f"All 12 of them will be lost.' 9 {w - 10}",
                         [(1.2, "\t"), (0.5, "\t"), (0.5, right), (0.6, "\r")]),
        "whiptail": (f"whiptail {BACKTITLE} --title 'Fruit' --menu 'Choose a fruit:' {h} {w} 6 {FRUITS}",
                     [(1.2, down), (0.4, down), (0.4, "\t"), (0.4, "\t"), (0.6, "\r")]),
        # In a process namespace of their own: they list only the session's
        # processes (a small tree), none of the machine's.
        "htop": (f"{ISOLATED} 'sleep 60 & (sleep 61 & sleep 62 & wait) & exec htop -d 10'",
                 [(2.2, "t"), (1.2, down), (0.6, down), (1.6, "q")]),
        "top": (f"{ISOLATED} 'sleep 60 & sleep 61 & exec top -d 1'", [(2.2, ""), (0.2, "q")]),
        "nano": ("nano notes.txt",
                 [(1, down * 3), (0.3, "- eggs\r- coffee"), (0.4, "\x0f"), (0.5, "\r"), (0.5, "\x18")]),
        "mc": ("mc -u",
               [(2, down + down), (0.5, "\t"), (0.4, down), (0.4, k["f9"]), (0.6, down), (0.5, ESC), (0.3, ESC),
                (0.6, ESC), (0.2, ESC), (0.8, k["f10"]), (0.5, "\r")]),
        "vim": ("vim steps.c",
                [(1, "\x06"), (0.5, "\x06"), (0.5, "/strlen\r"), (0.5, "n"), (0.5, ":split\r"), (0.7, "50G"),
                 (0.5, "\x17w"), (0.5, ":q\r"), (0.5, ":q\r")]),
        "less": (f"git -C {repo} log -p -n 12 --color=always 6cbf3e9 | less -R",
                 [(1.5, " "), (0.4, " "), (0.4, "j" * 5), (0.4, "b"), (0.4, "/return\r"), (0.4, "n"),
                  (0.4, "G"), (0.5, "g"), (0.4, "q")]),
        "tmux": ("tmux -f /dev/null -L progrec new-session",
                 [(1.5, "ls --color=always -la\r"), (0.5, "\x02\""), (0.8, "seq 1 30\r"), (0.5, "\x02o"),
                  (0.5, "echo other pane\r"), (0.5, "\x02%"), (0.7, "printf '\\e[1;31mred\\e[m\\n'\r"),
                  (0.6, "\x02d")]),
    }


# Which sessions are recorded at which sizes (columns, rows); the linux type
# starts with 25 rows.
def sizes(name, term):
    small = (80, 25) if term == "linux" else (80, 24)
    return [small, (132, 43)] if name.startswith("dialog") else [small]


def drain(fd, seconds, into):
    end = time.time() + seconds
    while True:
        left = end - time.time()
        if left <= 0:
            return True
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                data = os.read(fd, 65536)
            except OSError:
                return False
            if not data:
                return False
            into += data


def record(out, term, size, command, keys, cwd):
    """keys: list of (seconds to wait before, text to type)."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": cwd, "TERM": term, "LANG": "C", "LC_ALL": "C",
           "SHELL": "/bin/bash", "USER": "user", "LOGNAME": "user", "EDITOR": "vim"}
    columns, rows = size
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        os.chdir(cwd)
        os.execvpe("sh", ["sh", "-c", command], env)
    data = bytearray()
    alive = drain(fd, 0.3, data)
    for delay, text in keys:
        if alive:
            alive = drain(fd, delay, data)
        if alive and text:
            os.write(fd, text.encode())
    if alive:
        drain(fd, 2.5, data)
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    os.close(fd)
    with open(out, "wb") as f:
        f.write(data)
    print(out, len(data))


def main():
    outdir = os.path.abspath(sys.argv[1])
    only = sys.argv[2:]
    repo = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
    for name in sessions("xterm", (80, 24), repo):
        if only and name not in only:
            continue
        for term in ("xterm", "vt100", "linux"):
            for size in sizes(name, term):
                command, keys = sessions(term, size, repo)[name]
                home = termrecord.make_home()
                record(os.path.join(outdir, f"{name}-{term}-{size[0]}x{size[1]}.rec"), term, size, command, keys,
                       home)
                if name == "tmux":  # the detached server goes on
                    subprocess.run(["tmux", "-L", "progrec", "kill-server"], stderr=subprocess.DEVNULL)
                    time.sleep(1)
                subprocess.run(["rm", "-rf", home])


if __name__ == "__main__":
    main()
