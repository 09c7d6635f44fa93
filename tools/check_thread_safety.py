#!/usr/bin/env python3
"""Runs clang's thread-safety analysis and its checks of dangling views over
every source of src/ and fails on any warning they give.

The build compiles with g++, which ignores the lock annotations of
rt/mutex.hpp and the PLINVA_LIFETIMEBOUND marks of base/lifetime.hpp, and
knows fewer of the shapes of a dangling view; this pass reads the build's
compile_commands.json, keeps each source's defines and include paths, and has
clang check the sources (-fsyntax-only, every other diagnostic off, so a
warning only clang gives fails nothing), the groups of the grouped build
together, in parallel.

clang 14 cannot use libstdc++ 12's <expected> (it lacks the constrained
special members the header relies on, so the header hides itself from it);
the pass gives clang a copy of the header without the trivial forms of those
members, written into the build folder. Nothing of it reaches the build.

    check_thread_safety.py BUILD_DIR [--clang CLANG++] [--jobs N] [--self-test]

--self-test only checks that the pass flags the planted cases of its probe,
reads a group with a source left out as one group of the rest, bundles the
groups of one command, and reads a bundle whose groups clash group by group.

A run that passes is kept in the build folder with the files clang read for
it (thread_safety/passed.json); the next run reads a source again only when
its command, clang, this script or one of those files changed since
(--no-cache: read every source again).
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time


def write_whole(path, text):
    """Puts `text` at `path` in one step: another run of this pass (the suite
    may run two at once over one build folder) reads the old file or the new
    one, never one half written."""
    temporary = f'{path}.{os.getpid()}.new'
    with open(temporary, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(temporary, path)


def write_when_changed(path, text):
    # A file just written is never kept as passed: written only when it changes.
    if not os.path.exists(path) or open(path, encoding='utf-8').read() != text:
        write_whole(path, text)


root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
src = os.path.join(root, 'src') + os.sep

# Sources clang cannot read at all, by path under src/, each with why. A
# source here is not checked, so the list only shrinks.
UNREADABLE = {
    'asr/vector_math.cpp': "g++'s vector shuffle builtin, which clang spells otherwise; it takes no lock",
    'commands/args.cpp': 'clang 14 cannot check the constraints of Result<std::any> (it asks whether std::any '
                         'is made from the Result it is in); it takes no lock',
}

# The options of a compile that describe the source rather than the compiler.
KEPT_WITH_VALUE = ('-D', '-U', '-I', '-isystem', '-iquote', '-include')
KEPT_ALONE = ('-pthread',)

# libstdc++'s coroutines and Asio's awaitables, which look for the names a
# later clang gives.
COROUTINES = ['-D__cpp_impl_coroutine=201902L', '-DBOOST_ASIO_HAS_CO_AWAIT=1']

# A view (string_view, span, a reference) kept past the end of what it views:
# a temporary that backs a view or a reference (-Wdangling, -Wdangling-gsl,
# through the functions marked PLINVA_LIFETIMEBOUND too), a local returned
# as a view (-Wreturn-stack-address).
DANGLING = ['dangling', 'dangling-gsl', 'return-stack-address']

ANALYSIS = (['-fsyntax-only', '-Wno-everything', '-Wthread-safety', '-Werror=thread-safety']
            + [f'-W{w}' for w in DANGLING] + [f'-Werror={w}' for w in DANGLING]
            + ['-fno-caret-diagnostics', '-ferror-limit=50'])
FLAGGED = re.compile(r'-W(thread-safety[\w-]*|' + '|'.join(DANGLING) + r')\]')

EXPECTED_FIXES = [
    # The header hides itself from a compiler without those members; the
    # rest of the library keeps its own view of clang.
    (r'__cpp_concepts >= 202002L', '1'),
    # The trivial forms of copy, move and destruction, which clang 14 would
    # pick whatever the types (it does not choose among constrained special
    # members); the remaining forms serve every type.
    (r'\n[ \t]*expected\(const expected&\) = default;', ''),
    (r'\n[ \t]*expected\(expected&&\) = default;', ''),
    (r'\n[ \t]*constexpr ~expected\(\) = default;', ''),
    (r'requires \(!is_trivially_destructible_v<_Tp>\)\s*\|\|\s*\(!is_trivially_destructible_v<_Er>\)', ''),
    (r'requires \(!is_trivially_destructible_v<_Er>\)', ''),
    (r'&&\s*\(!is_trivially_\w+_v<_\w+>\s*(?:\|\|\s*!is_trivially_\w+_v<_\w+>\s*)?\)', ''),
]


def system_expected(clang):
    """The path of the <expected> header clang would read."""
    probe = subprocess.run([clang, '-std=c++2b', '-x', 'c++', '-E', '-H', '-'], input='#include <expected>\n',
                           capture_output=True, text=True)
    for line in probe.stderr.splitlines():
        m = re.match(r'^\.+ (.*/expected)$', line)
        if m:
            return m.group(1)
    return None


def expected_shim(clang, build_dir):
    """A folder holding clang's copy of <expected>, and the options that use it."""
    header = system_expected(clang)
    if not header:
        return []
    text = open(header, encoding='utf-8').read()
    for pattern, replacement in EXPECTED_FIXES:
        text, n = re.subn(pattern, replacement, text)
        if n == 0:
            sys.exit(f'check_thread_safety: {header} has changed; its copy for clang misses {pattern!r}')
    folder = os.path.join(build_dir, 'thread_safety', 'include')
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, 'expected')
    write_when_changed(path, text)
    return ['-isystem', folder]


WRAPPER = 'rt/mutex.hpp'
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)


def reaching_wrapper(paths):
    """Those of `paths` whose includes within src/ reach the wrapper."""
    includes = {}

    def included(path):
        if path not in includes:
            try:
                text = open(path, encoding='utf-8').read()
            except OSError:
                text = ''
            found = []
            for name in INCLUDE.findall(text):
                for base in (src, os.path.dirname(path)):
                    candidate = os.path.normpath(os.path.join(base, name))
                    if os.path.isfile(candidate):
                        found.append(candidate)
                        break
            includes[path] = found
        return includes[path]

    wrapper = os.path.join(src, WRAPPER)
    reaches = {}
    for start in paths:
        seen, stack = {start}, [start]
        hit = False
        while stack and not hit:
            for child in included(stack.pop()):
                if child == wrapper or reaches.get(child):
                    hit = True
                    break
                if child not in seen:
                    seen.add(child)
                    stack.append(child)
        reaches[start] = hit
    return {p for p in paths if reaches[p]}


UNITY_INCLUDE = re.compile(r'^#include "(/[^"]+)"$', re.M)


def unity_groups(build_dir):
    """The grouped build's sources (CMake's Unity/ folders): each group's file
    and the sources it includes."""
    for folder, dirs, files in os.walk(build_dir):
        if os.path.basename(folder) != 'Unity':
            continue
        for name in sorted(files):
            if name.startswith('unity_') and name.endswith('.cxx'):
                path = os.path.join(folder, name)
                text = open(path, encoding='utf-8').read()
                yield path, [os.path.normpath(m) for m in UNITY_INCLUDE.findall(text)]


def group_of_the_rest(build_dir, unity, kept):
    """A group file, in the build folder, of those of a group's sources that
    are checked, in the group's order."""
    folder = os.path.join(build_dir, 'thread_safety', 'groups')
    os.makedirs(folder, exist_ok=True)
    # Named by the target and the group: two targets may each have a group 0.
    target = os.path.basename(os.path.dirname(os.path.dirname(unity)))
    path = os.path.join(folder, target, os.path.basename(unity))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    text = ''.join(f'#include "{m}"\n' for m in kept)
    write_when_changed(path, text)
    return path


def planned_jobs(entries, groups, build_dir):
    """The runs of clang: (file clang reads, the entries of its sources)."""
    jobs = []
    alone = dict(entries)
    for unity, members in groups:
        kept = [m for m in members if m in alone]
        if len(kept) < 2 or any(m not in alone and m in entries for m in members):
            continue
        if len(kept) < len(members):
            unity = group_of_the_rest(build_dir, unity, kept)
        jobs.append((unity, [alone.pop(m) for m in kept]))
    return jobs + [(path, [entry]) for path, entry in alone.items()]


# Most sources clang reads in one run of groups bundled together: a run's
# share of reading the headers is most of its time.
BUNDLE_SOURCES = 40


def alone_for_its_text(build_speed=os.path.join(root, 'cmake', 'BuildSpeed.cmake')):
    """Whether a source the grouped build compiles alone is so for what it
    holds (a macro of its own, a header whose macros reach the next file, a
    clash listed there), rather than for options of its own that this pass
    drops (-O3, a warning's flag). Read from the grouped build's own rules."""
    text = open(build_speed, encoding='utf-8').read()
    includes = re.search(r'set\(PLINVA_UNITY_ALONE_INCLUDES "([^"]*)"\)', text)
    listed = re.search(r'set\(PLINVA_UNITY_ALONE\b(.*?)^\)', text, re.S | re.M)
    if not includes or not listed:
        sys.exit(f'check_thread_safety: {build_speed} no longer sets PLINVA_UNITY_ALONE_INCLUDES and '
                 'PLINVA_UNITY_ALONE as this pass reads them')
    pattern = re.compile(r'^[ \t]*#[ \t]*(define[ \t]|include[ \t]*[<"](' + includes.group(1).replace('\\\\', '\\')
                         + '))', re.M)
    clashing = {os.path.normpath(os.path.join(root, m))
                for m in re.findall(r'^\s*(\S+\.(?:cpp|cc|cxx))', listed.group(1), re.M)}

    def alone(path):
        if path in clashing:
            return True
        try:
            return bool(pattern.search(open(path, encoding='utf-8').read()))
        except OSError:
            return True
    return alone


def bundled_jobs(jobs, command_of, build_dir, limit=BUNDLE_SOURCES, alone=lambda path: True):
    """The runs of clang once the groups are bundled: groups of one command (a
    target's flags) one after another in a file that includes them, up to
    `limit` sources each, with the sources the build compiles alone only for
    their options; a source `alone` says is so for its text stays alone.
    Each run is (file clang reads, the entries of its sources, the runs it
    stands for: each read on its own when the bundle does not build)."""
    by_command = {}
    runs = []
    for job in jobs:
        path, members = job
        if len(members) < 2 and alone(members[0]['file']):
            runs.append((path, members, []))
            continue
        by_command.setdefault(json.dumps(command_of(job)), []).append(job)
    folder = os.path.join(build_dir, 'thread_safety', 'bundles')
    for _, groups in sorted(by_command.items()):
        groups.sort(key=lambda j: j[0])
        bundles = [[]]
        for job in groups:
            if bundles[-1] and sum(len(m) for _, m in bundles[-1]) + len(job[1]) > limit:
                bundles.append([])
            bundles[-1].append(job)
        for bundle in bundles:
            if len(bundle) == 1:
                runs.append((bundle[0][0], bundle[0][1], []))
                continue
            # Named by its groups, so that a kept pass stays the bundle's own.
            name = hashlib.sha256('\n'.join(j[0] for j in bundle).encode()).hexdigest()[:16]
            path = os.path.join(folder, f'bundle_{name}.cxx')
            os.makedirs(folder, exist_ok=True)
            write_when_changed(path, ''.join(f'#include "{j[0]}"\n' for j in bundle))
            runs.append((path, [m for _, members in bundle for m in members], bundle))
    return runs


def check_run(checker, run):
    """The outcomes of a run, and (the bundle's file, its first clash, the
    seconds of its own run) when its groups clashed."""
    path, members, groups = run
    outcome = checker.check((path, members))
    _, code, errors, _ = outcome
    clash = next((line for line in errors.splitlines() if ': error:' in line and not FLAGGED.search(line)), None)
    if code == 0 or not groups or clash is None:
        return [outcome], None
    # Two of its groups clash (helpers of one name, a using-directive that
    # makes a later call ambiguous): each group read on its own decides.
    return [checker.check(group) for group in groups], (path, clash, outcome[3])


def bundle_probe(clang, shim, build_dir):
    """Groups of one command are bundled up to the limit, a source alone stays
    alone; and a bundle whose groups clash is read group by group, so that an
    uncovered access in one of them is still flagged, by its group."""
    folder = os.path.join(build_dir, 'thread_safety', 'bundle_probe')
    os.makedirs(folder, exist_ok=True)

    def put(name, text):
        path = os.path.join(folder, name)
        write_when_changed(path, text)
        return path

    lock = f'#include "{os.path.join(src, "rt/mutex.hpp")}"\n'
    x = put('x.cpp', lock + 'namespace { int helper() { return 1; } }\nint x() { return helper(); }\n')
    y = put('y.cpp', lock + 'namespace { int helper() { return 2; } }\n'
                             'struct Y { rt::Mutex m; int v GUARDED_BY(m) = 0; int get() { return v + helper(); } };\n')
    z = put('z.cpp', 'int z() { return 3; }\n')
    gx, gy = put('group_x.cxx', f'#include "{x}"\n'), put('group_y.cxx', f'#include "{y}"\n')
    entry = {'directory': folder, 'arguments': [clang, '-std=c++2b', '-I', src]}
    jobs = [(gx, [dict(entry, file=x), dict(entry, file=x)]), (gy, [dict(entry, file=y), dict(entry, file=y)]),
            (z, [dict(entry, file=z)])]
    same = lambda job: 'one command'
    shapes = [[(len(members), len(groups)) for _, members, groups in bundled_jobs(jobs, same, folder, limit)]
              for limit in (4, 3)]
    if shapes != [[(1, 0), (4, 2)], [(1, 0), (2, 0), (2, 0)]]:
        sys.exit(f'check_thread_safety: groups of one command are no longer bundled up to the limit '
                 f'(runs by limit 4 and 3: {shapes})')
    passed = PassedRuns(folder, False)
    checker = Checker(clang, shim, passed, os.path.join(folder, 'deps'))
    bundles = [r for r in bundled_jobs(jobs, same, folder) if r[2]]
    if not bundles:
        sys.exit('check_thread_safety: two groups of one command are no longer bundled')
    bundle = bundles[0]
    outcomes, clashed = check_run(checker, bundle)
    codes = [code for _, code, _, _ in outcomes]
    if not clashed or clashed[0] != bundle[0] or codes[0] != 0 or codes[1] == 0 or not FLAGGED.search(outcomes[1][2]):
        sys.exit(f'check_thread_safety: a bundle whose groups clash is no longer read group by group '
                 f'(exit codes {codes}):\n' + ''.join(errors for _, _, errors, _ in outcomes))


def planned_jobs_probe(build_dir):
    """A group with a source left out is read as one group of the rest, not
    source by source; a source in no group goes alone."""
    folder = os.path.join(build_dir, 'thread_safety', 'plan_probe')
    a, b, c, d = (os.path.join(folder, f'{n}.cpp') for n in 'abcd')
    entries = {p: {'file': p} for p in (a, c, d)}
    jobs = planned_jobs(entries, [(os.path.join(folder, 'Unity', 'unity_0_cxx.cxx'), [a, b, c])], folder)
    shape = [(os.path.basename(path), [os.path.basename(e['file']) for e in members]) for path, members in jobs]
    rest = jobs[0][0] if jobs else ''
    read = INCLUDE.findall(open(rest, encoding='utf-8').read()) if os.path.isfile(rest) else []
    if shape != [('unity_0_cxx.cxx', ['a.cpp', 'c.cpp']), ('d.cpp', ['d.cpp'])] or read != [a, c]:
        sys.exit(f'check_thread_safety: a group with a source left out is no longer read as one group of the rest '
                 f'(runs {shape}, the group reads {read})')


def analysis_command(entry, clang, shim):
    args = entry.get('arguments') or shlex.split(entry['command'])
    out = [clang]
    i = 1
    while i < len(args):
        arg = args[i]
        if arg in KEPT_WITH_VALUE and i + 1 < len(args):
            if not (arg == '-include' and args[i + 1].endswith('cmake_pch.hxx')):
                out += [arg, args[i + 1]]
            i += 2
            continue
        if arg.startswith(KEPT_WITH_VALUE) or arg in KEPT_ALONE:
            out.append(arg)
        elif arg.startswith('-std='):
            # clang 14 knows the coming standard by its draft name.
            out.append(arg.replace('c++23', 'c++2b').replace('gnu++23', 'gnu++2b'))
        i += 1
    return out + shim + COROUTINES + ANALYSIS + [entry['file']]


# Checked before the sources (and alone by --self-test): the pass must still
# see an access the lock does not cover and each kind of dangling view, and
# nothing where the lock covers the access or the view outlives nothing (the
# options above could silence either). A line the pass must flag ends with
# "// flagged: <warning>".
PROBE = """#include <optional>
#include <string>
#include <string_view>
#include "base/unicode_text.hpp"
#include "rt/mutex.hpp"
struct Probe {
  rt::Mutex mutex;
  int value GUARDED_BY(mutex) = 0;
  int covered() { rt::MutexLock lock(mutex); return value; }
  int waited(rt::CondVar& cv) {
    rt::UniqueLock lock(mutex);
    cv.wait(lock, [&]() REQUIRES(mutex) { return value > 0; });
    return value;
  }
  int uncovered() { return value; }  // flagged: thread-safety-analysis
};
std::string made();
std::size_t kept(const std::optional<std::string>& replacement, const std::string& owned) {
  auto trimmed = unicode_text::trim(replacement.value_or(""));  // flagged: dangling
  std::string_view bound = made();  // flagged: dangling-gsl
  std::size_t n = 0;
  for (auto line : unicode_text::split_lines(made())) n += line.size();  // flagged: dangling
  std::string copied(unicode_text::trim(made()));
  auto of_owned = unicode_text::trim(owned);
  auto of_literal = unicode_text::trim(" x ");
  return trimmed.size() + bound.size() + n + copied.size() + of_owned.size() + of_literal.size();
}
std::string_view returned() {
  std::string local = made();
  return local;  // flagged: return-stack-address
}
std::string_view passed_on(std::string_view text) { return unicode_text::trim(text); }
"""


def probe_analysis(clang, shim, build_dir):
    folder = os.path.join(build_dir, 'thread_safety')
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, 'probe.cpp')
    write_when_changed(path, PROBE)
    run = subprocess.run([clang, '-std=c++2b', '-I', src] + shim + ANALYSIS + [path], capture_output=True, text=True)
    flagged = set()
    for number, warning in re.findall(r'probe\.cpp:(\d+):\d+: error: .*\[-Werror,-W([\w-]+)\]', run.stderr):
        flagged.add((int(number), warning))
    expected = set()
    for number, line in enumerate(PROBE.splitlines(), 1):
        m = re.search(r'// flagged: ([\w-]+)$', line)
        if m:
            expected.add((number, m.group(1)))
    if flagged != expected:
        sys.exit(f'check_thread_safety: the pass no longer tells what it must flag from what it must not '
                 f'(flagged {sorted(flagged)}, expected {sorted(expected)}):\n{run.stderr}')


# What a passed run is kept by. A run whose command, clang, or this script
# differs is not the run that passed: its key differs.
def run_key(command, cwd):
    identity = [command, cwd]
    for path in (shutil.which(command[0]) or command[0], os.path.abspath(__file__)):
        path = os.path.realpath(path)
        try:
            identity.append(hashlib.sha256(open(path, 'rb').read()).hexdigest() if path.endswith('.py')
                            else [path, os.stat(path).st_mtime_ns, os.stat(path).st_size])
        except OSError:
            identity.append(path)
    return hashlib.sha256(json.dumps(identity).encode()).hexdigest()


def stamp(path):
    """What tells a file's change: its time of change and size, as a build tells them."""
    try:
        st = os.stat(path)
        return [st.st_mtime_ns, st.st_size]
    except OSError:
        return None


def read_depfile(path, cwd):
    """The files a make-style dependency file names (its target left out)."""
    text = open(path, encoding='utf-8', errors='surrogateescape').read().replace('\\\n', ' ')
    names = re.findall(r'(?:\\ |[^\s])+', text.split(':', 1)[1] if ':' in text else '')
    return sorted({os.path.normpath(os.path.join(cwd, n.replace('\\ ', ' '))) for n in names})


class PassedRuns:
    """The runs that passed, each with the files clang read then and their stamps."""

    def __init__(self, build_dir, enabled):
        self.path = os.path.join(build_dir, 'thread_safety', 'passed.json')
        self.enabled = enabled
        self.runs = {}
        if enabled:
            try:
                loaded = json.load(open(self.path, encoding='utf-8'))
                if isinstance(loaded, dict):
                    self.runs = loaded
            except (OSError, ValueError):
                pass
        self.stamps = {}

    def _stamp(self, path):
        if path not in self.stamps:
            self.stamps[path] = stamp(path)
        return self.stamps[path]

    def still_passes(self, key):
        files = self.runs.get(key) if self.enabled else None
        if not isinstance(files, dict) or not files:
            return False
        return all(self._stamp(path) == kept for path, kept in files.items())

    def passed(self, key, files, begun_ns):
        # A file changed while clang read it (or just before: file times lag
        # the clock by a tick) may not be what clang read: not kept.
        stamps = {path: stamp(path) for path in files}
        if all(s is not None and s[0] < begun_ns - 10**9 for s in stamps.values()):
            self.runs[key] = stamps
        else:
            self.runs.pop(key, None)

    def failed(self, key):
        self.runs.pop(key, None)

    def save(self, keys):
        if not self.enabled:
            return
        kept = {k: v for k, v in self.runs.items() if k in keys}
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        write_whole(self.path, json.dumps(kept))


class Checker:
    """Runs clang over one job (a group, or a source alone), unless a run of
    the same command passed over files that are all as they were then."""

    def __init__(self, clang, shim, passed, depfiles):
        self.clang, self.shim, self.passed = clang, shim, passed
        self.depfiles = depfiles
        self.keys = {}
        os.makedirs(depfiles, exist_ok=True)

    def check(self, job):
        """(members, exit code, errors, seconds of clang or None when kept)"""
        path, members = job
        cwd = members[0]['directory']
        command = analysis_command(dict(members[0], file=path), self.clang, self.shim)
        key = self.keys[path] = run_key(command, cwd)
        if self.passed.still_passes(key):
            return members, 0, '', None
        depfile = os.path.join(self.depfiles, key + '.d')
        begun, begun_ns = time.monotonic(), time.time_ns()
        run = subprocess.run(command + ['-MD', '-MF', depfile], cwd=cwd, capture_output=True, text=True)
        if run.returncode == 0 and os.path.exists(depfile):
            self.passed.passed(key, read_depfile(depfile, cwd), begun_ns)
        else:
            self.passed.failed(key)
        try:
            os.remove(depfile)
        except OSError:
            pass
        return members, run.returncode, run.stderr, time.monotonic() - begun


def kept_pass_probe(clang, shim, build_dir):
    """A pass kept for a source holds only while what it read is unchanged: a
    header that changes to hold a dangling view is read again and flagged."""
    folder = os.path.join(build_dir, 'thread_safety', 'kept_probe')
    os.makedirs(folder, exist_ok=True)
    header, source = os.path.join(folder, 'kept.hpp'), os.path.join(folder, 'kept.cpp')
    now = time.time_ns()

    def put(path, text, age_s):
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)
        # As a file written a while ago: one written just before a run is
        # never kept (it may have changed while clang read it).
        os.utime(path, ns=(now - age_s * 10**9, now - age_s * 10**9))

    put(header, '#include <string>\ninline std::string made() { return "x"; }\n', 20)
    put(source, '#include "kept.hpp"\nstd::size_t used() { return made().size(); }\n', 20)
    passed = PassedRuns(folder, False)
    passed.enabled = True
    checker = Checker(clang, shim, passed, os.path.join(folder, 'deps'))
    job = (source, [{'directory': folder, 'file': source, 'arguments': [clang, '-std=c++2b', '-I', folder, source]}])
    def run_again():
        # Each as a run of its own, which looks at the files afresh.
        passed.stamps.clear()
        return checker.check(job)[1:]

    outcomes = [run_again(), run_again()]
    put(header, '#include <string>\n#include <string_view>\ninline std::string made() { return "x"; }\n'
                'inline std::string_view view() { std::string s = made(); return s; }\n', 10)
    outcomes.append(run_again())
    ran = [seconds is not None for _, _, seconds in outcomes]
    codes = [code for code, _, _ in outcomes]
    if ran != [True, False, True] or codes[0] != 0 or codes[1] != 0 or codes[2] == 0 or \
            not FLAGGED.search(outcomes[2][1]):
        sys.exit(f'check_thread_safety: a kept pass no longer holds only while what clang read is unchanged '
                 f'(read by clang {ran}, exit codes {codes}):\n{outcomes[2][1]}')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build_dir')
    parser.add_argument('--clang', default=shutil.which('clang++') or 'clang++')
    parser.add_argument('--jobs', type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument('--slowest', type=int, default=0, help='list the N slowest sources')
    parser.add_argument('--self-test', action='store_true', help='only check the probe')
    parser.add_argument('--no-cache', action='store_true', help='read every source again, whatever passed before')
    parser.add_argument('only', nargs='*', help='check only the sources whose path under src/ starts so')
    options = parser.parse_intermixed_args()
    build_dir = os.path.abspath(options.build_dir)
    if not shutil.which(options.clang):
        sys.exit(f'check_thread_safety: no {options.clang} (scripts/setup.sh installs clang)')
    if options.self_test:
        shim = expected_shim(options.clang, build_dir)
        probe_analysis(options.clang, shim, build_dir)
        kept_pass_probe(options.clang, shim, build_dir)
        planned_jobs_probe(build_dir)
        bundle_probe(options.clang, shim, build_dir)
        return
    entries = {}
    for entry in json.load(open(os.path.join(build_dir, 'compile_commands.json'), encoding='utf-8')):
        path = os.path.normpath(os.path.join(entry['directory'], entry['file']))
        if path.startswith(src) and path.endswith('.cpp'):
            entries.setdefault(path, dict(entry, file=path))
    for rel in UNREADABLE:
        entries.pop(os.path.join(src, rel), None)
    if options.only:
        entries = {p: e for p, e in entries.items() if os.path.relpath(p, src).startswith(tuple(options.only))}
    if not entries:
        sys.exit('check_thread_safety: compile_commands.json lists no source of src/')
    listed = len(entries)
    reaching = reaching_wrapper(sorted(entries))
    shim = expected_shim(options.clang, build_dir)
    probe_analysis(options.clang, shim, build_dir)

    # One job per group of the grouped build, whose headers clang then reads
    # once for all its sources; a group with a source left out above is read
    # as a group of the rest (each alone, they would read the same headers
    # once per source); a source in no group goes alone. Groups of one
    # command are then read a few at a time, in bundles. Views dangle
    # anywhere: every source is checked, whether or not it sees the lock
    # annotations.
    jobs = planned_jobs(entries, unity_groups(build_dir), build_dir)
    checked = sum(len(members) for _, members in jobs)
    runs = bundled_jobs(jobs, lambda job: analysis_command(dict(job[1][0], file=''), options.clang, shim)
                        + [job[1][0]['directory']], build_dir, alone=alone_for_its_text())

    passed = PassedRuns(build_dir, not options.no_cache)
    checker = Checker(options.clang, shim, passed, os.path.join(build_dir, 'thread_safety', 'deps'))

    def check(run):
        return check_run(checker, run)

    started = time.monotonic()
    failed = []
    took = []
    kept = 0
    clashed = []
    # No more runs at once than the cores this process may use (a run pinned
    # to fewer cores than the machine has would only crowd them).
    workers = max(1, min(options.jobs, len(os.sched_getaffinity(0))))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for outcomes, bundle in pool.map(check, sorted(runs, key=lambda r: -len(r[1]))):
            if bundle:
                clashed.append(bundle[:2])
                took.append((bundle[2], os.path.relpath(bundle[0], build_dir)))
            for members, code, errors, seconds in outcomes:
                names = ', '.join(os.path.relpath(m['file'], src) for m in members)
                if seconds is None:
                    kept += 1
                    continue
                took.append((seconds, names))
                if code != 0:
                    failed.append(names)
                    print(errors, end='')
                    if not FLAGGED.search(errors):
                        print(f'check_thread_safety: clang cannot read {names}; mend what it cannot read (clang 14 '
                              'lacks a few things g++ 12 has, such as capturing a structured binding) or list '
                              'the source in UNREADABLE with why')
    for bundle, clash in clashed:
        print(f'check_thread_safety: note: the groups of {os.path.relpath(bundle, build_dir)} clash when read '
              f'together ({clash}), so each was read on its own; rename what clashes to get the bundle\'s '
              'speed back')
    print(f'thread safety and dangling views: {len(reaching)} of {listed} sources see the lock annotations; '
          f'{checked} checked in {len(took) + kept} runs ({kept} unchanged since they passed) in '
          f'{time.monotonic() - started:.0f} s ({sum(t for t, _ in took):.0f} s of clang), '
          f'{len(failed)} failed; {len(UNREADABLE)} not readable by clang')
    passed.save(set(checker.keys.values()))
    if options.slowest:
        for seconds, names in sorted(took, reverse=True)[:options.slowest]:
            print(f'  {seconds:5.1f} s  {names}')
    for names in failed:
        print(f'  failed: {names}')
    if failed:
        sys.exit(1)


if __name__ == '__main__':
    main()
