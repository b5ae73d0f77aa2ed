#!/usr/bin/env python3
"""The include check itself: each way of naming a header of a higher layer is
caught, and a unit that keeps to its layer passes; once compiled, also the
headers a unit reaches in ways the #include lines do not show.

Usage: LayerCheckTest.py <LayerCheck.py> <Qt include dirs, ';'-separated> <C++ compiler> [<ninja>]
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

# (what the session unit includes, whether the check must refuse it)
CASES = [
    ('"core/Util.h"', False),
    ("<QString>", False),
    ('"Own.h"', False),
    ("<scp/Scpremote.h>", True),
    ('"./scp/Scpremote.h"', True),
    ('"forms/Window.h"', True),
    ('"session/forms/Window.h"', True),
    ('"../scp/Scpremote.h"', True),
    ("<QWidget>", True),
    ('"support/Peer.h"', False),  # not found from session/: some other library's header
]

# Compiled: (what, other files of the tree, the session unit's text, whether
# the check must refuse it).
COMPILED = [
    ("a .inc file that includes a higher layer", {"session/Parts.inc": '#include "scp/Scpremote.h"\n'},
     '#include "Parts.inc"\n', True),
    ("#include MACRO naming a higher layer", {}, '#define HIGHER "scp/Scpremote.h"\n#include HIGHER\n', True),
    ("a .hpp file that includes a widget header", {"session/Parts.hpp": "#include <QWidget>\n"},
     '#include "Parts.hpp"\n', True),
    ("a .inc file that keeps to the layers", {"session/Parts.inc": '#include "core/Util.h"\n#include <QString>\n'},
     '#include "Parts.inc"\n#define OWN "Own.h"\n#include OWN\n', False),
]

TREE = ("core/Util.h", "scp/Scpremote.h", "session/forms/Window.h", "session/Own.h", "tests/support/Peer.h")


def make_tree(top, files):
    for name in TREE:
        os.makedirs(os.path.join(top, os.path.dirname(name)), exist_ok=True)
        open(os.path.join(top, name), "w").close()
    for name, text in files.items():
        with open(os.path.join(top, name), "w") as f:
            f.write(text)


def run(check, qt, include):
    with tempfile.TemporaryDirectory() as top:
        make_tree(top, {"session/Unit.cpp": f"#include {include}\n"})
        done = subprocess.run([sys.executable, check, top, qt], capture_output=True, text=True)
        return done.returncode, done.stdout


def qt_flags(qt):
    dirs = [d for d in qt.split(";") if d]
    root = next(os.path.dirname(d.rstrip("/")) for d in dirs if os.path.basename(d.rstrip("/")) == "QtCore")
    dirs += [os.path.join(root, m) for m in ("QtGui", "QtWidgets")]
    return ["-I" + d for d in dirs]


def compile_and_check(check, qt, cxx, ninja, files, unit, kept):
    """Builds the one unit with Ninja and runs the check on what the
    compiler found: from Ninja's log, or from the kept dependency file."""
    with tempfile.TemporaryDirectory() as top:
        make_tree(top, dict(files, **{"session/Unit.cpp": unit}))
        build = os.path.join(top, "build")
        os.makedirs(build)
        source = os.path.join(top, "session", "Unit.cpp")
        obj = "CMakeFiles/session.dir/session/Unit.cpp.o"
        # Preprocessing is all it takes for the compiler to find the headers.
        base = shlex.join([cxx, "-std=c++20", "-fPIC", "-I" + top] + qt_flags(qt))
        with open(os.path.join(build, "build.ninja"), "w") as f:
            f.write(f"rule cxx\n  command = {base} -MD -MT $out -MF $out.d -E -o $out $in\n"
                    "  depfile = $out.d\n  deps = gcc\n")
            f.write(f"build {obj}: cxx {source}\n")
        command = f"{base} -MD -MT {obj} -MF {obj}.d -E -o {obj} {shlex.quote(source)}"
        with open(os.path.join(build, "compile_commands.json"), "w") as f:
            json.dump([{"directory": build, "file": source, "command": command}], f)
        made = subprocess.run([ninja] + (["-d", "keepdepfile"] if kept else []), cwd=build, capture_output=True,
                              text=True)
        if made.returncode != 0:
            return 2, made.stdout + made.stderr
        if kept:
            os.remove(os.path.join(build, ".ninja_deps"))
        else:
            # A record Ninja is still writing when the check reads the log.
            with open(os.path.join(build, ".ninja_deps"), "ab") as f:
                f.write(b"\x10\x00\x00\x80\x01\x00")
        done = subprocess.run([sys.executable, check, "--deps", build, top, qt], capture_output=True, text=True)
        return done.returncode, done.stdout


def main():
    check, qt, cxx = sys.argv[1], sys.argv[2], sys.argv[3]
    ninja = sys.argv[4] if len(sys.argv) > 4 and "ninja" in os.path.basename(sys.argv[4]) else shutil.which("ninja")
    failed = 0
    for include, refused in CASES:
        code, out = run(check, qt, include)
        if (code != 0) != refused:
            failed += 1
            print(f"#include {include}: expected {'refusal' if refused else 'pass'}, got exit {code}:\n{out}")
    if not ninja:
        print("LayerCheckTest: no ninja to build with")
        return 1
    for what, files, unit, refused in COMPILED:
        for kept in (False, True):
            code, out = compile_and_check(check, qt, cxx, ninja, files, unit, kept)
            if code not in (0, 1) or (code != 0) != refused or "1 units" not in out:
                failed += 1
                source = "the kept .d file" if kept else "Ninja's log"
                print(f"{what}, from {source}: expected {'refusal' if refused else 'pass'}, got exit {code}:\n{out}")
    total = len(CASES) + 2 * len(COMPILED)
    print(f"LayerCheckTest: {total} cases, {failed} wrong")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
