#!/usr/bin/env python3
"""Rewrites a build's compile_commands.json so that every source has its own
entry with the command that compiles it on its own.

The grouped (unity) build compiles generated sources that include several
files each, and every compile force-includes a precompiled header made by
g++; editors and clang tools want the files themselves, and cannot read g++'s
precompiled headers. Each group's entry becomes one entry per file it
includes, the precompiled header's options go, and so do the entries that
make the precompiled headers. Running it again changes nothing.

    expand_compile_commands.py BUILD_DIR/compile_commands.json
"""
import json
import os
import re
import shlex
import sys

UNITY = re.compile(r"/Unity/unity_[A-Za-z0-9_]+_cxx\.cxx$")
INCLUDE = re.compile(r'^#include "(.+)"$')


def without_pch(arguments):
    out = []
    skip = False
    for i, arg in enumerate(arguments):
        if skip:
            skip = False
            continue
        if arg == "-Winvalid-pch":
            continue
        if arg == "-include" and i + 1 < len(arguments) and arguments[i + 1].endswith("cmake_pch.hxx"):
            skip = True
            continue
        out.append(arg)
    return out


def replaced(arguments, option, value):
    out = list(arguments)
    for i in range(len(out) - 1):
        if out[i] == option:
            out[i + 1] = value
    return out


def expand(entry):
    arguments = without_pch(shlex.split(entry["command"]))
    source = entry["file"]
    if source.endswith("/cmake_pch.hxx.cxx"):
        return []  # the making of a precompiled header: no source of ours
    if not UNITY.search(source):
        return [dict(entry, command=shlex.join(arguments))]
    try:
        with open(source, encoding="utf-8") as f:
            files = [m.group(1) for line in f if (m := INCLUDE.match(line.strip()))]
    except OSError:
        return [dict(entry, command=shlex.join(arguments))]
    # The object a build of the file on its own would make, beside the group's.
    target_dir = os.path.dirname(os.path.dirname(arguments[arguments.index("-o") + 1])) if "-o" in arguments else ""
    entries = []
    for path in files:
        one = replaced(arguments, "-c", path)
        one = replaced(one, "-o", os.path.join(target_dir, os.path.basename(path) + ".o"))
        entries.append({"directory": entry["directory"], "command": shlex.join(one), "file": path})
    return entries


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    path = sys.argv[1]
    with open(path, encoding="utf-8") as f:
        database = json.load(f)
    result = [e for entry in database for e in expand(entry)]
    if result != database:
        temporary = path + ".tmp"
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=2)
            f.write("\n")
        os.replace(temporary, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
