#!/usr/bin/env python3
"""Fails when a unit includes a layer above its own, names a header by a path
with `..`, or when a headless unit includes a header of the widget toolkit
(anything but QtCore).

Every include is resolved as the compiler resolves it: a quoted name first
beside the unit, then, like a name in angle brackets, below the source folder
(and, for the tests, below tests/). The file found, with its path normalised,
decides the layer, so neither `<scp/Scpremote.h>`, `"./scp/Scpremote.h"` nor
`"forms/X.h"` from session/ gets past it. The build runs it before it
compiles anything.

Usage: LayerCheck.py <source dir> <Qt include dirs, ';'-separated>
"""
import os
import re
import sys

HEADLESS = ["platform", "core", "session", "protocols", "scp"]

# What the sources of each folder may include, besides the standard library,
# the libraries the build finds and, for headless folders, QtCore.
BELOW = {
    "platform": [],
    "core": ["platform"],
    "session": ["core", "platform"],
    "protocols": ["session", "core", "platform"],
    "scp": ["protocols", "session", "core", "platform"],
    "session/forms": ["session", "core", "platform"],
    "protocols/forms": ["session/forms", "protocols", "session", "core", "platform"],
    "ui": ["protocols/forms", "session/forms", "scp", "protocols", "session", "core", "platform"],
    "scp/forms": ["ui", "protocols/forms", "session/forms", "scp", "protocols", "session", "core", "platform"],
    # The program's start-up puts every layer together.
    "app": ["scp/forms", "ui", "protocols/forms", "session/forms", "scp", "protocols", "session", "core", "platform"],
    # The crash report runs beside the program and links none of it but the
    # platform code the two have in common.
    "crashreport": [],
    "crashreport/forms": ["platform"],
}

# Units that put a folder's parts together and so may reach further than
# their folder.
UNITS = {
    # The report program shows the dialog.
    "crashreport/report_main.cpp": ["crashreport/forms"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def resolve(source, unit, kind, header):
    """The file of the project an include finds, relative to the source folder
    and normalised, or None when it names a header from outside the project."""
    where = os.path.dirname(unit)
    bases = [where] if kind == '"' else []
    bases.append("")
    if unit.startswith("tests/"):
        bases.append("tests")
    for base in bases:
        found = os.path.normpath(os.path.join(source, base, header))
        if os.path.isfile(found):
            return os.path.relpath(found, source)
    return None


def folder_of(path):
    """The layer folder a project file lies in: its own folder when that is
    one of the layers, else None (tests, bench, fuzz)."""
    folder = os.path.dirname(path)
    return folder if folder in BELOW else None


def qtcore_headers(include_dirs):
    for d in include_dirs:
        if os.path.basename(d.rstrip("/")) == "QtCore":
            return set(os.listdir(d)), os.path.dirname(d.rstrip("/"))
    sys.exit("LayerCheck: no QtCore include folder among " + ";".join(include_dirs))


def main():
    source = sys.argv[1]
    core_headers, qt_root = qtcore_headers(sys.argv[2].split(";"))
    qt_modules = [m for m in os.listdir(qt_root) if m.startswith("Qt")]
    problems = []
    units = 0
    # The headless suites' tests are held to their layer too.
    folders = [(f, f, allowed) for f, allowed in BELOW.items()]
    folders += [("tests/" + f, f, BELOW[f]) for f in HEADLESS]
    # Every other test folder only names its headers without `..`: helpers
    # the suites share live in tests/support.
    checked = {where for where, _, _ in folders}
    for root, dirs, _ in os.walk(os.path.join(source, "tests")):
        dirs.sort()
        where = os.path.relpath(root, source)
        if where not in checked:
            folders.append((where, None, None))
    for where, folder, allowed in folders:
        path = os.path.join(source, where)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".cpp", ".h")):
                continue
            units += 1
            unit = os.path.join(where, name)
            reach = (allowed or []) + UNITS.get(unit, [])
            with open(os.path.join(path, name), encoding="utf-8") as f:
                text = f.read()
            for kind, header in INCLUDE.findall(text):
                if ".." in header.split("/"):
                    problems.append(f"{unit}: includes {header}, a path that climbs out of its folder")
                    continue
                found = resolve(source, unit, kind, header)
                if folder is None:
                    continue
                if found is not None:
                    if found.startswith("tests/"):
                        # The suites share helpers in tests/; the program never reaches them.
                        if not unit.startswith("tests/"):
                            problems.append(f"{unit}: includes {header}, a header of the tests")
                        continue
                    target = folder_of(found)
                    if target is None or (target != folder and target not in reach):
                        problems.append(f"{unit}: includes {header} ({found}), a layer above {folder}")
                    continue
                if folder not in HEADLESS:
                    continue
                module = header.split("/")[0] if "/" in header else None
                if module in qt_modules and module != "QtCore":
                    problems.append(f"{unit}: headless unit includes <{header}>")
                elif module is None and header.startswith("Q") and header not in core_headers and any(
                        os.path.exists(os.path.join(qt_root, m, header)) for m in qt_modules):
                    problems.append(f"{unit}: headless unit includes <{header}>, which is not QtCore")
    for p in problems:
        print(p)
    print(f"LayerCheck: {units} units, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
