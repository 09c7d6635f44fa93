#!/usr/bin/env python3
"""Checks that every #include in src/ follows the folder table of docs/architecture.md.

The table is the fenced block marked `layers`: one line per folder, "folder: folders it
may include". A folder may always include itself; a file belongs to the longest folder
of the table that holds it (src/input/keyboard/x.cpp belongs to input). Exits 1 and
names each include that breaks the table, each folder of src/ missing from it, and any
cycle in the table itself.
"""
import os
import re
import sys

root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
doc = open(os.path.join(root, 'docs', 'architecture.md'), encoding='utf-8').read()
block = re.search(r'```layers\n(.*?)```', doc, re.S)
if not block:
    sys.exit('docs/architecture.md has no ```layers block')
allowed = {}
for line in block.group(1).splitlines():
    if not line.strip():
        continue
    name, _, deps = line.partition(':')
    allowed[name.strip()] = set(deps.split())

problems = []
for name, deps in allowed.items():
    for d in deps - allowed.keys():
        problems.append(f'table: {name} names unknown folder {d}')


def area(rel):  # rel: path under src/
    parts = rel.split('/')[:-1]
    for n in range(len(parts), 0, -1):
        key = '/'.join(parts[:n])
        if key in allowed:
            return key
    return 'main' if not parts else None


# The table must not loop back on itself, or "direction" means nothing.
state = {}


def visit(n, path):
    if state.get(n) == 1:
        problems.append('table: cycle ' + ' -> '.join(path + [n]))
        return
    if state.get(n) == 2:
        return
    state[n] = 1
    for d in allowed.get(n, ()):
        visit(d, path + [n])
    state[n] = 2


for n in allowed:
    visit(n, [])

src = os.path.join(root, 'src')
include = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
for dirpath, _, files in os.walk(src):
    for f in files:
        if not f.endswith(('.hpp', '.cpp', '.h', '.c', '.inc')):
            continue
        rel = os.path.relpath(os.path.join(dirpath, f), src)
        mine = area(rel)
        if mine is None:
            problems.append(f'{rel}: folder missing from the table')
            continue
        for inc in include.findall(open(os.path.join(dirpath, f), encoding='utf-8').read()):
            if not os.path.exists(os.path.join(src, inc)):
                continue  # generated or found next to the file
            theirs = area(inc)
            if theirs != mine and theirs not in allowed[mine]:
                problems.append(f'{rel}: includes {inc} ({mine} may not include {theirs})')

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
