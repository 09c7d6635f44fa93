#!/usr/bin/env python3
"""Checks that every #include in src/ follows the folder table of docs/architecture.md.

The table is the fenced block marked `layers`: one line per folder, "folder: folders it
may include". A folder may always include itself; a file belongs to the longest folder
of the table that holds it (src/input/keyboard/x.cpp belongs to input). Exits 1 and
names each include that breaks the table, each folder of src/ missing from it, and any
cycle in the table itself.

Three more rules, each with an allow-list below for the exceptions the tree has today:
- the block marked `never`: lines "folder never includes a, b, c", which hold even
  where the folder's line in the table names one of them;
- no circle of modules (a module is a header with its source: x.hpp and x.cpp) that
  include each other, inside a folder or across folders;
- no call of the JSON library's own readers (parse, sax_parse, accept, the binary
  formats' from_*, the _json literal) outside base/json_input.cpp: JSON from outside
  is read with a size cap and a nesting limit, and only that module applies them.
An allow-list may only shrink: an entry that no longer matches anything is an error
too, so an exception is removed from here once the tree no longer needs it.
"""
import os
import re
import sys

# Includes against a never line, by (including file, included file) under src/,
# each with the reason it is still there.
NEVER_EXCEPTIONS = {
}

# Circles of modules (paths under src/ without the extension) that are still
# there, each with its reason. A circle passes when all its modules are in one
# entry.
CYCLE_EXCEPTIONS = [
]

# Files under src/ that still call the JSON library's own readers, each with
# the reason it is still there.
PARSER_EXCEPTIONS = {
}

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

never = {}
never_block = re.search(r'```never\n(.*?)```', doc, re.S)
if not never_block:
    sys.exit('docs/architecture.md has no ```never block')
for line in never_block.group(1).splitlines():
    if not line.strip():
        continue
    m = re.fullmatch(r'\s*(\S+) never includes (.+?)\s*', line)
    if not m:
        problems.append(f'never: cannot read "{line}"')
        continue
    name, others = m.group(1), {o for o in re.split(r'[,\s]+', m.group(2)) if o}
    for n in {name} | others:
        if n not in allowed:
            problems.append(f'never: {line.strip()}: unknown folder {n}')
    never.setdefault(name, set()).update(others)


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
modules = {}  # module -> the modules its files include
never_used = set()
for dirpath, _, files in os.walk(src):
    for f in files:
        if not f.endswith(('.hpp', '.cpp', '.h', '.c', '.inc')):
            continue
        rel = os.path.relpath(os.path.join(dirpath, f), src)
        module = os.path.splitext(rel)[0]
        edges = modules.setdefault(module, set())
        mine = area(rel)
        if mine is None:
            problems.append(f'{rel}: folder missing from the table')
            continue
        for inc in include.findall(open(os.path.join(dirpath, f), encoding='utf-8').read()):
            if not os.path.exists(os.path.join(src, inc)):
                continue  # generated or found next to the file
            if os.path.splitext(inc)[0] != module:
                edges.add(os.path.splitext(inc)[0])
            theirs = area(inc)
            if theirs != mine and theirs not in allowed[mine]:
                problems.append(f'{rel}: includes {inc} ({mine} may not include {theirs})')
            if theirs in never.get(mine, ()):
                if (rel, inc) in NEVER_EXCEPTIONS:
                    never_used.add((rel, inc))
                else:
                    problems.append(f'{rel}: includes {inc} ({mine} never includes {theirs})')

for key, reason in NEVER_EXCEPTIONS.items():
    if not reason.strip():
        problems.append(f'never exception {key[0]} -> {key[1]}: no reason given')
    if key not in never_used:
        problems.append(f'never exception {key[0]} -> {key[1]}: no longer needed, remove it from tools/check_layers.py')


# Circles of modules: the strongly connected components of the include graph
# with more than one module (Tarjan's algorithm, without recursion).
def circles(graph):
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            v, children = work[-1]
            w = next(children, None)
            if w is not None:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph.get(w, ())))))
                elif w in on_stack:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                component = set()
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.add(w)
                    if w == v:
                        break
                if len(component) > 1:
                    found.append(component)
    return found


cycles_used = set()
for component in circles(modules):
    entry = next((i for i, (allowed_set, _) in enumerate(CYCLE_EXCEPTIONS) if component <= allowed_set), None)
    if entry is None:
        problems.append('modules include each other in a circle: ' + ', '.join(sorted(component)))
    else:
        cycles_used.add(entry)
for i, (allowed_set, reason) in enumerate(CYCLE_EXCEPTIONS):
    if not reason.strip():
        problems.append(f'circle exception {sorted(allowed_set)}: no reason given')
    if i not in cycles_used:
        problems.append(f'circle exception {", ".join(sorted(allowed_set))}: no longer needed, '
                        'remove it from tools/check_layers.py')

# Calls of the JSON library's readers: through the library's names or an alias
# a file gives them ("using json = nlohmann::json;").
PARSER_HOME = 'base/json_input.cpp'
READERS = r'(?:parse|sax_parse|accept|from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson)'
comment = re.compile(r'//[^\n]*|/\*.*?\*/', re.S)
alias = re.compile(r'\busing\s+(\w+)\s*=\s*(?:::)?nlohmann::(?:\w+\s*<[^;]*>|\w+)\s*;')
parser_used = set()
for dirpath, _, files in os.walk(src):
    for f in files:
        if not f.endswith(('.hpp', '.cpp', '.h', '.c', '.inc')):
            continue
        rel = os.path.relpath(os.path.join(dirpath, f), src)
        if rel == PARSER_HOME:
            continue
        text = comment.sub('', open(os.path.join(dirpath, f), encoding='utf-8').read())
        names = {'json', 'ordered_json', 'basic_json'} | set(alias.findall(text))
        call = re.compile(r'(?<![\w:])(?:(?:::)?nlohmann::)?(?:' + '|'.join(sorted(names)) +
                          r')\s*(?:<[^;{}()]*>)?\s*::\s*' + READERS + r'\s*[(<]|"\s*_json\b')
        found = [text.count('\n', 0, m.start()) + 1 for m in call.finditer(text)]
        if not found:
            continue
        if rel in PARSER_EXCEPTIONS:
            parser_used.add(rel)
            continue
        for line in found:
            problems.append(f'{rel}:{line}: reads JSON with the library\'s own parser; use base/json_input.hpp')
for rel, reason in PARSER_EXCEPTIONS.items():
    if not reason.strip():
        problems.append(f'parser exception {rel}: no reason given')
    if rel not in parser_used:
        problems.append(f'parser exception {rel}: no longer needed, remove it from tools/check_layers.py')

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
