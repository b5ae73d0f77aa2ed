#!/usr/bin/env python3
"""The include check itself: each way of naming a header of a higher layer is
caught, and a unit that keeps to its layer passes.

Usage: LayerCheckTest.py <LayerCheck.py> <Qt include dirs, ';'-separated>
"""
import os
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


def run(check, qt, include):
    with tempfile.TemporaryDirectory() as top:
        for name in ("core/Util.h", "scp/Scpremote.h", "session/forms/Window.h", "session/Own.h",
                     "tests/support/Peer.h"):
            os.makedirs(os.path.join(top, os.path.dirname(name)), exist_ok=True)
            open(os.path.join(top, name), "w").close()
        with open(os.path.join(top, "session", "Unit.cpp"), "w") as f:
            f.write(f"#include {include}\n")
        done = subprocess.run([sys.executable, check, top, qt], capture_output=True, text=True)
        return done.returncode, done.stdout


def main():
    check, qt = sys.argv[1], sys.argv[2]
    failed = 0
    for include, refused in CASES:
        code, out = run(check, qt, include)
        if (code != 0) != refused:
            failed += 1
            print(f"#include {include}: expected {'refusal' if refused else 'pass'}, got exit {code}:\n{out}")
    print(f"LayerCheckTest: {len(CASES)} cases, {failed} wrong")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
