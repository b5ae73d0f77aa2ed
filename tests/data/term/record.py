#!/usr/bin/env python3
"""Records the terminal sessions in this folder: each program runs under
`script` on an 80x24 pseudo-terminal with TERM set, driven by timed
keystrokes; script's log of the output (without its start and end lines) is
kept as NAME-TERM.rec. Not used by the tests; see README.md.

    record.py OUTDIR [NAME ...]
"""
import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import tempfile
import termios
import time

ESC = "\x1b"
# The programs below put the keypad in application mode, so the arrows are
# sent in that form.
DOWN = ESC + "OB"
ISOLATED = "unshare --pid --fork --mount-proc sh -c"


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


def record(out, term, command, keys, cwd, env_extra=None):
    """keys: list of (delay before, bytes to type)."""
    log = out + ".tmp"
    env = {"PATH": "/usr/bin:/bin", "HOME": cwd, "TERM": term, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
           "SHELL": "/bin/bash", "USER": "user", "LOGNAME": "user", "EDITOR": "vim"}
    env.update(env_extra or {})
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        os.chdir(cwd)
        os.execvpe("script", ["script", "-q", "-f", "-O", log, "-c", command], env)
    drain(fd, 1.5)
    for delay, text in keys:
        drain(fd, delay)
        os.write(fd, text.encode())
    drain(fd, 3)
    try:
        os.kill(pid, 9)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    with open(log, "rb") as f:
        data = f.read()
    os.unlink(log)
    # script's own first and last lines are not the program's.
    if data.startswith(b"Script started"):
        data = data[data.index(b"\n") + 1:]
    cut = data.rfind(b"\nScript done")
    if cut >= 0:
        data = data[:cut + 1] if data[cut - 1:cut] != b"\r" else data[:cut]
    with open(out, "wb") as f:
        f.write(data)
    print(out, len(data))


def make_home():
    home = tempfile.mkdtemp(prefix="termrec-")
    # A 300-line C file for the editors.
    lines = ["/* A file to edit: 300 lines of C. */", "#include <stdio.h>", "#include <string.h>", ""]
    n = 0
    while len(lines) < 300:
        lines += [f"static int step_{n}(int value, const char *name)", "{",
                  f"    /* step {n}: print and count */",
                  f"    printf(\"%s: %d\\n\", name, value + {n});",
                  f"    return (int)strlen(name) * {n % 7 + 1};", "}", ""]
        n += 1
    with open(os.path.join(home, "steps.c"), "w") as f:
        f.write("\n".join(lines[:300]) + "\n")
    with open(os.path.join(home, "notes.txt"), "w") as f:
        f.write("Shopping list\n- bread\n- milk\n")
    for name in ["src", "docs", "build"]:
        os.mkdir(os.path.join(home, name))
    for name in ["README.md", "Makefile", "run.sh", "archive.tar.gz", "photo.png"]:
        with open(os.path.join(home, name), "w") as f:
            f.write("x\n")
    os.chmod(os.path.join(home, "run.sh"), 0o755)
    with open(os.path.join(home, ".bashrc"), "w") as f:
        f.write("PS1='\\[\\e[01;32m\\]user@host\\[\\e[00m\\]:\\[\\e[01;34m\\]\\w\\[\\e[00m\\]\\$ '\n"
                "eval \"$(dircolors -b)\"\nalias ls='ls --color=auto'\n")
    with open(os.path.join(home, ".profile"), "w") as f:  # tmux starts login shells
        f.write(". ~/.bashrc\n")
    with open(os.path.join(home, ".gitconfig"), "w") as f:
        f.write("[user]\n\tname = A User\n\temail = user@example.org\n[color]\n\tui = always\n")
    return home


def sessions(term, repo):
    # vt100 has no F9 and F10: mc takes ESC and a digit for them.
    f9, f10 = (ESC + "9", ESC + "0") if term == "vt100" else (ESC + "[20~", ESC + "[21~")
    return {
        "vim": ("vim steps.c",
                [(1, "\x06"), (0.5, "\x06"), (0.5, "/strlen\r"), (0.5, "n"), (0.5, "n"), (0.5, "\x02"),
                 (0.5, ":split\r"), (0.7, "50G"), (0.5, "\x17w"), (0.5, ":q\r"), (0.5, ":q\r")]),
        "less": (f"git -C {repo} log -p -n 40 --color=always | less -R",
                 [(1.5, " "), (0.4, " "), (0.4, "j" * 5), (0.4, "b"), (0.4, "/return\r"), (0.4, "n"),
                  (0.4, "G"), (0.5, "g"), (0.4, "q")]),
        "tmux": ("tmux -f /dev/null -L termrec new-session",
                 [(1.5, "ls --color=always -la\r"), (0.5, "\x02\""), (0.8, "seq 1 30\r"), (0.5, "\x02o"),
                  (0.5, "echo other pane\r"), (0.5, "\x02%"), (0.7, "printf '\\e[1;31mred\\e[m\\n'\r"),
                  (0.6, "\x02d")]),
        # In a process namespace of their own: they list only the
        # session's processes, none of the machine's.
        "htop": (f"{ISOLATED} 'sleep 60 & sleep 61 & exec htop -d 10'", [(2.2, ""), (1.1, "q")]),
        "top": (f"{ISOLATED} 'sleep 60 & sleep 61 & exec top -d 1'", [(2.2, ""), (0.2, "q")]),
        "nano": ("nano notes.txt",
                 [(1, DOWN * 3), (0.3, "- eggs\r- coffee"), (0.4, "\x0f"), (0.5, "\r"), (0.5, "\x18")]),
        "mc": ("mc -u",
               [(2, DOWN + DOWN), (0.5, "\t"), (0.4, DOWN), (0.4, f9), (0.6, DOWN), (0.5, ESC), (0.3, ESC),
                (0.6, ESC), (0.2, ESC), (0.8, f10), (0.5, "\r")]),
        "shell": ("bash --rcfile .bashrc -i",
                  [(1, "ls\r"), (0.5, "ls -l --color=always\r"), (0.5, "cd src\r"), (0.4, "cd ..\r"),
                   (0.4, "exit\r")]),
    }


def main():
    outdir = os.path.abspath(sys.argv[1])
    only = sys.argv[2:]
    repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    for name in sessions("xterm", repo):
        if only and name not in only:
            continue
        for term in ("xterm", "vt100", "linux"):
            command, keys = sessions(term, repo)[name]
            home = make_home()
            record(os.path.join(outdir, f"{name}-{term}.rec"), term, command, keys, home)
            if name == "tmux":  # the detached server goes on
                subprocess.run(["tmux", "-L", "termrec", "kill-server"], stderr=subprocess.DEVNULL)
                time.sleep(1)
            subprocess.run(["rm", "-rf", home])


if __name__ == "__main__":
    main()
