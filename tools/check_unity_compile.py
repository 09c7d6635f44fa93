#!/usr/bin/env python3
"""Checks the grouped build's two helpers on small sources of their own.

tools/unity_compile.sh: a group whose files clash (one helper name in two
anonymous namespaces) still yields the object of every file and says which
group clashed; a file with a fault of its own fails the build and is named;
a group without clashes compiles once, silently. The object's dependency file
names every file of the group.

tools/expand_compile_commands.py: a group's entry becomes one entry per file,
without the precompiled header, and a second run changes nothing.

    check_unity_compile.py CXX
Exits 1 and says what failed.
"""
import json
import os
import subprocess
import sys
import tempfile

root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
launcher = os.path.join(root, 'tools', 'unity_compile.sh')
expander = os.path.join(root, 'tools', 'expand_compile_commands.py')
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def group(work, name, sources):
    """Writes the sources and a group including them, as CMake names it."""
    paths = []
    for file, text in sources.items():
        path = os.path.join(work, 'src', file)
        write(path, text)
        paths.append(path)
    unity = os.path.join(work, 'build', 'Unity', f'unity_{name}_cxx.cxx')
    write(unity, ''.join(f'/* generated */\n#include "{p}"\n\n' for p in paths))
    return unity, paths


def compile_group(cxx, work, unity):
    obj = unity + '.o'
    dep = unity + '.d'
    run = subprocess.run([launcher, cxx, '-MD', '-MT', obj, '-MF', dep, '-o', obj, '-c', unity],
                         capture_output=True, text=True, timeout=120)
    return run, obj, dep


def symbols(cxx, obj):
    nm = os.path.join(os.path.dirname(cxx), 'nm') if os.path.isabs(cxx) else 'nm'
    if not os.path.exists(nm):
        nm = 'nm'
    out = subprocess.run([nm, '--defined-only', obj], capture_output=True, text=True, timeout=60)
    return out.stdout


HELPER = 'namespace {{ int helper() {{ return {n}; }} }}\nint from_{name}() {{ return helper(); }}\n'


def check_launcher(cxx, work):
    # Two files that compile on their own but not together.
    unity, paths = group(work, 'clash_0', {
        'first.cpp': HELPER.format(n=1, name='first'),
        'second.cpp': HELPER.format(n=2, name='second'),
    })
    run, obj, dep = compile_group(cxx, work, unity)
    check(run.returncode == 0, f'a clashing group failed the build: {run.stderr}')
    check('clash' in run.stderr and 'unity_clash_0_cxx.cxx' in run.stderr,
          f'a clashing group was not named: {run.stderr!r}')
    if os.path.exists(obj):
        defined = symbols(cxx, obj)
        check('from_first' in defined and 'from_second' in defined,
              f'the object of a clashing group lacks a file: {defined}')
    else:
        check(False, 'a clashing group made no object')
    if os.path.exists(dep):
        with open(dep, encoding='utf-8') as f:
            listed = f.read()
        check(all(p in listed for p in paths), f'the dependency file lacks a file: {listed}')
    else:
        check(False, 'a clashing group made no dependency file')

    # A file that does not compile on its own.
    unity, _ = group(work, 'fault_0', {
        'good.cpp': 'int good() { return 1; }\n',
        'bad.cpp': 'int bad() { return undeclared_name; }\n',
    })
    run, _, _ = compile_group(cxx, work, unity)
    check(run.returncode != 0, 'a file with a fault of its own did not fail the build')
    check('bad.cpp' in run.stderr and 'undeclared_name' in run.stderr,
          f'the faulty file was not named: {run.stderr!r}')

    # A group without clashes.
    unity, _ = group(work, 'clean_0', {
        'one.cpp': 'int one() { return 1; }\n',
        'two.cpp': 'int two() { return 2; }\n',
    })
    run, obj, _ = compile_group(cxx, work, unity)
    check(run.returncode == 0 and 'clash' not in run.stderr,
          f'a clean group did not compile quietly: {run.stderr!r}')
    check(os.path.exists(obj), 'a clean group made no object')


def check_expander(work):
    unity, paths = group(work, 'listed_0', {'a.cpp': 'int a();\n', 'b.cpp': 'int b();\n'})
    build = os.path.join(work, 'build')
    pch = os.path.join(build, 'CMakeFiles', 't.dir', 'cmake_pch.hxx')
    database = [
        {'directory': build, 'file': unity,
         'command': f'g++ -Winvalid-pch -include {pch} -o CMakeFiles/t.dir/Unity/x.o -c {unity}'},
        {'directory': build, 'file': pch + '.cxx', 'command': f'g++ -o p.o -c {pch}.cxx'},
        {'directory': build, 'file': '/x/alone.cpp', 'command': 'g++ -o alone.o -c /x/alone.cpp'},
    ]
    path = os.path.join(build, 'compile_commands.json')
    write(path, json.dumps(database))
    subprocess.run([sys.executable, expander, path], check=True, timeout=60)
    with open(path, encoding='utf-8') as f:
        first = f.read()
    entries = json.loads(first)
    files = [e['file'] for e in entries]
    check(files == paths + ['/x/alone.cpp'], f'compile_commands.json lists {files}')
    check(all('cmake_pch' not in e['command'] and '-Winvalid-pch' not in e['command'] for e in entries),
          'compile_commands.json keeps the precompiled header')
    check(all(e['command'].split(' -c ')[1] == e['file'] for e in entries),
          'an entry compiles another file than it names')
    subprocess.run([sys.executable, expander, path], check=True, timeout=60)
    with open(path, encoding='utf-8') as f:
        check(f.read() == first, 'a second run changed compile_commands.json')


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix='plinva-unity-check.') as work:
        check_launcher(sys.argv[1], work)
        check_expander(work)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
