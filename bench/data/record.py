#!/usr/bin/env python3
"""Records rep-C-xterm.rec: ncurses programs in the C locale with TERM=xterm,
where ncurses draws runs of one character with REP (CSI Ps b). Each runs
under `script` on an 80x24 pseudo-terminal, driven by timed keystrokes;
script's log of the output (without its start and end lines) is kept, the
sessions one after another. Not used by the tests; see README.md.

    record.py OUTFILE
"""
import importlib.util
import os
import re
import shutil
import sys
import tempfile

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


def main():
    # The pseudo-terminal driver of the recorded everyday sessions, in the C
    # locale here.
    here = os.path.dirname(os.path.abspath(__file__))
    spec = importlib.util.spec_from_file_location(
        "termrecord", os.path.join(here, "..", "..", "tests", "data", "term", "record.py"))
    termrecord = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(termrecord)
    out = b""
    for command, keys in SESSIONS:
        home = tempfile.mkdtemp(prefix="reprec-")
        part = os.path.join(home, "part")
        termrecord.record(part, "xterm", command, keys, home, {"LANG": "C", "LC_ALL": "C"})
        with open(part, "rb") as f:
            out += f.read()
        shutil.rmtree(home)
    with open(sys.argv[1], "wb") as f:
        f.write(out)
    print(sys.argv[1], len(out), len(re.findall(rb"\x1b\[\d*b", out)), "REP")


if __name__ == "__main__":
    main()
