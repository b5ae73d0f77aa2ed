#!/usr/bin/env python3
"""Fails when a unit includes a layer above its own, names a header by a path
with `..`, or when a headless unit includes a header of the widget toolkit
(anything but QtCore).

It runs twice in a build.

Before anything is compiled it reads the #include lines of every .cpp and .h
file. Every include is resolved as the compiler resolves it: a quoted name
first beside the unit, then, like a name in angle brackets, below the source
folder (and, for the tests, below tests/). The file found, with its path
normalised, decides the layer, so neither `<scp/Scpremote.h>`,
`"./scp/Scpremote.h"` nor `"forms/X.h"` from session/ gets past it.

Once everything is compiled (--deps) it reads what the compiler itself found:
the headers each unit of compile_commands.json really included, directly or
through other headers, from the unit's dependency file (`<object>.d`, where
the build keeps it) or else from the record Ninja made of it (.ninja_deps,
read as `ninja -t deps` shows it, without writing to it while the build runs).
So a header included through a file of another kind (`.inc`, `.hpp`) or by
`#include MACRO` is judged too.

Usage: LayerCheck.py <source dir> <Qt include dirs, ';'-separated>
       LayerCheck.py --deps <build dir> <source dir> <Qt include dirs, ';'-separated>
"""
import json
import os
import re
import shlex
import struct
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


def reach_of(folder, unit):
    """Every layer a unit may reach, through the layers it may include."""
    reach, todo = set(), list(BELOW.get(folder, [])) + UNITS.get(unit, [])
    while todo:
        f = todo.pop()
        if f not in reach:
            reach.add(f)
            todo += BELOW.get(f, [])
    return reach


def judged_folder(unit):
    """The layer a unit is held to, or None when only the way it names its
    headers is checked (other tests, bench, fuzz, tools)."""
    where = os.path.dirname(unit)
    if where in BELOW:
        return where
    if where.startswith("tests/") and where[len("tests/"):] in HEADLESS:
        return where[len("tests/"):]
    return None


def qt_module(header_path, qt_root):
    """The Qt module folder (QtCore, QtWidgets, ...) a system header lies in."""
    rel = os.path.relpath(header_path, qt_root)
    return None if rel.startswith("..") else rel.split(os.sep)[0]


def includes_text(source, core_headers, qt_root):
    problems = []
    units = 0
    qt_modules = [m for m in os.listdir(qt_root) if m.startswith("Qt")]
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
    return units, problems


def read_ninja_deps(path):
    """Ninja's dependency log: each output's inputs, as its latest record
    says. A record still being written at the end is left out."""
    with open(path, "rb") as f:
        data = f.read()
    magic = b"# ninjadeps\n"
    if not data.startswith(magic) or len(data) < len(magic) + 4:
        sys.exit(f"LayerCheck: {path} is no Ninja dependency log")
    (version,) = struct.unpack_from("<i", data, len(magic))
    if version not in (3, 4):
        sys.exit(f"LayerCheck: {path} has version {version}, which this check cannot read")
    head = 8 if version == 3 else 12  # output id and mtime
    names, deps = [], {}
    at = len(magic) + 4
    while at + 4 <= len(data):
        (size,) = struct.unpack_from("<I", data, at)
        is_deps, size = bool(size & 0x80000000), size & 0x7FFFFFFF
        if size < 4 or size % 4 or at + 4 + size > len(data):
            break
        body = data[at + 4:at + 4 + size]
        at += 4 + size
        if is_deps:
            (out,) = struct.unpack_from("<i", body, 0)
            deps[out] = struct.unpack_from(f"<{(size - head) // 4}i", body, head)
        else:
            (check,) = struct.unpack_from("<I", body, size - 4)
            if (~check) & 0xFFFFFFFF != len(names):
                break
            names.append(body[:size - 4].rstrip(b"\0").decode("utf-8", "surrogateescape"))
    return {names[out]: [names[i] for i in ids if i < len(names)] for out, ids in deps.items() if out < len(names)}


def read_depfile(path):
    """The prerequisites of a make-style dependency file as the compiler
    writes it (`-MD`): escaped blanks, `$$`, lines continued with `\\`."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    words, word, i = [], "", 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] in " #\\":
            word += text[i + 1]
            i += 2
            continue
        if c == "\\" and text[i + 1:i + 2] == "\n":
            i += 2
            c = " "
        elif c == "$" and text[i + 1:i + 2] == "$":
            word += "$"
            i += 2
            continue
        else:
            i += 1
        if c == "\n" and (words or word):
            break  # the unit's rule ends here (what follows, -MP's, is not it)
        if c in " \t\n":
            if word:
                words.append(word)
            word = ""
        else:
            word += c
    if word:
        words.append(word)
    # The first word is the target, with its colon.
    if words and words[0].endswith(":"):
        return words[1:]
    return words[2:] if len(words) > 1 and words[1] == ":" else words


def object_of(entry):
    """The object file of a compile_commands.json entry, relative to the
    directory its command runs in."""
    if "output" in entry:
        return entry["output"]
    args = entry.get("arguments") or shlex.split(entry["command"])
    for i, a in enumerate(args):
        if a == "-o" and i + 1 < len(args):
            return args[i + 1]
        if a.startswith("-o") and len(a) > 2:
            return a[2:]
    return None


def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def includes_compiled(build, source, qt_root):
    build, source = os.path.realpath(build), os.path.realpath(source)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    log = os.path.join(build, ".ninja_deps")
    recorded = read_ninja_deps(log) if os.path.exists(log) else {}
    problems, judged, unread = [], 0, []
    places = {}

    def where_is(name):
        """(the file, its path in the sources or None, its Qt module or
        None); None for a file the build made. The units share most of their
        headers: each is looked up once."""
        if name not in places:
            found = os.path.realpath(os.path.join(build, name))
            if inside(found, build):
                places[name] = None
            elif inside(found, source):
                places[name] = (found, os.path.relpath(found, source), None)
            else:
                places[name] = (found, None, qt_module(found, qt_root))
        return places[name]

    for entry in entries:
        directory = entry.get("directory", build)
        unit_path = os.path.realpath(os.path.join(directory, entry["file"]))
        # Generated units (moc, uic) lie in the build folder and belong to
        # no layer; what they include is judged in the units of their folder.
        if inside(unit_path, build) or not inside(unit_path, source):
            continue
        unit = os.path.relpath(unit_path, source)
        folder = judged_folder(unit)
        if folder is None:
            continue
        obj = object_of(entry)
        if obj is None:
            unread.append(unit)
            continue
        obj = os.path.relpath(os.path.realpath(os.path.join(directory, obj)), build)
        depfile = os.path.join(build, obj + ".d")
        if os.path.exists(depfile):
            inputs = read_depfile(depfile)
        elif obj in recorded:
            inputs = recorded[obj]
        else:
            unread.append(unit)
            continue
        judged += 1
        reach = reach_of(folder, unit)
        # The headers come in the order they were included: the first one of
        # a folder or module it must not reach is named, the rest it pulled
        # in along with it are not.
        named = set()
        for name in inputs:
            place = where_is(name)
            if place is None or place[0] == unit_path:
                continue
            found, header, module = place
            if header is not None:
                if header.startswith("tests/"):
                    # The suites share helpers in tests/; the program never reaches them.
                    if not unit.startswith("tests/") and "tests" not in named:
                        named.add("tests")
                        problems.append(f"{unit}: includes {header}, a header of the tests")
                    continue
                target = folder_of(header)
                if (target is None or (target != folder and target not in reach)) and \
                        os.path.dirname(header) not in named:
                    named.add(os.path.dirname(header))
                    problems.append(f"{unit}: includes {header}, a layer above {folder}")
                continue
            if folder in HEADLESS and module and module.startswith("Qt") and module != "QtCore" and \
                    module not in named:
                named.add(module)
                problems.append(f"{unit}: headless unit includes {found}, which is not QtCore")
    if unread:
        print(f"LayerCheck: no dependencies known for {len(unread)} units (not compiled yet): "
              + ", ".join(unread[:5]) + (" ..." if len(unread) > 5 else ""))
    if judged == 0 and unread:
        # Nothing judged must not pass for nothing wrong.
        problems.append("no unit's dependencies could be read: build first")
    return judged, problems


def main():
    args = sys.argv[1:]
    deps = args[:1] == ["--deps"]
    if deps:
        args = args[1:]
    if len(args) != (3 if deps else 2):
        sys.exit(__doc__)
    core_headers, qt_root = qtcore_headers(args[-1].split(";"))
    if deps:
        units, problems = includes_compiled(args[0], args[1], qt_root)
    else:
        units, problems = includes_text(args[0], core_headers, qt_root)
    for p in problems:
        print(p)
    print(f"LayerCheck{' --deps' if deps else ''}: {units} units, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
