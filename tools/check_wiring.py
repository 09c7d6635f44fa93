#!/usr/bin/env python3
"""Counts how the program's parts meet, and fails when hidden wiring grows back.

Five counts over src/ (the in-memory fakes of platform/fake/ are test doubles and
are not counted):

  slots     std::function members of structs and classes that bundle callbacks
            (a name ending in Host, Services, Env, Environment, Hooks, Deps,
            Loader, Effects, Backend, Callbacks or Options, or any type holding
            three or more): parts should meet through small interfaces passed in
            constructors, not through callbacks filled somewhere else.
  statics   objects of static storage that hold state (function-local statics,
            namespace-scope variables, static data members, that are not const);
            each one kept is listed in KEPT_STATICS with why.
  setters   free functions named set_* or install_* at namespace scope in a
            header that change process-wide state; there should be none.
  threads   places that start a thread (std::thread, std::jthread, rt::spawn,
            rt::spawn_after, a task set's spawn, g_thread_new, pthread_create,
            std::async, and a thread member started in a constructor's
            initialiser list); rt::spawn's own start is not counted, its callers
            are, and a function that is only named spawn is no start. Each kept
            is listed in KEPT_THREADS with the long-lived loop it runs. Short work
            posts to the runtime (rt/runtime.hpp) or is a timer of its clock.
  mutexes   std::mutex, std::recursive_mutex, std::shared_mutex and
            std::timed_mutex objects declared in src/ (also held through a
            shared_ptr, unique_ptr or optional) (rt/mutex.hpp, the
            wrapper, excepted); locks use the annotated wrapper so that the
            compiler's thread-safety analysis sees them.

Each count has a ceiling below; the check fails when a count rises above it, or
when a listed entry no longer exists (the lists only shrink). `--report` prints
every counted place.
"""
import os
import re
import sys

root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
src = os.path.join(root, 'src')

# Ceilings: lower them as the counts fall; they never rise.
CEILING = {
    'slots': 12,
    'statics': 12,
    'setters': 0,
    'threads': 15,
    'mutexes': 0,
}

# The statics that stay, by "path:name", each with why it cannot be a member of
# the object that uses it.
KEPT_STATICS = {
    'base/logging.cpp:sink':
        'the one logger every thread writes to, from any module, before the program is built and while it ends',
    'base/child_process.cpp:containers':
        "every child's container in the process, so that the program's quit ends them all wherever they started",
    'rt/clock.cpp:clock':
        "the system clock, the one a caller that names none waits on; it holds no state a test would swap, only the "
        'queue of its timers',
    'rt/task.cpp:tasks':
        "the runtime's registry of tasks not yet joined, which shutdown() ends",
    'net/http_client.cpp:network':
        "the program's network (Program::cloud_.network is this one) for the ~20 files that still send through "
        'get_http_client & co; it goes once each of them is handed the network by its owner',
    'net/curl_api.cpp:library':
        'the dlopen handle of libcurl, whose global start runs once per process',
    'asr/inference_session.cpp:loaded':
        "the dlopen handle of ONNX Runtime; the C++ API's table is one per process",
    'asr/language.cpp:instance':
        "the OpenCC converter: its dictionaries load once per process, and every recognised text goes through it",
    'shell/app_state.cpp:g_create_mutex':
        "the install's one id file per user: its first creation is serialised in the process where the folder's lock "
        'cannot be taken before the folder exists',
    'screenshot/jpeg.cpp:library':
        'the dlopen handles of the image scaler, with the one scaling context kept between pictures',
    'platform/linux/x11_connection.cpp:errors':
        "Xlib's error handler is one per process: which connection traps its errors",
    'total_recall/store_root.cpp:state':
        "the screen-activity store's lock and what is known of its files: the store is one folder that the "
        'observer, the learning, the commands and the tools reach through free functions, so every writer in the '
        'process must wait for the same lock',
}

# The places that start a thread of their own, by "path:function" or
# "path:line text", each with the long-lived loop it runs.
KEPT_THREADS = {
    'rt/runtime.cpp:enqueue': "the runtime's workers, which run every short job (at most RuntimeLimits::max_workers)",
    'rt/clock.cpp:SystemClock::set_timer': "the system clock's one timer queue, asleep until its next timer is due",
    'rt/blocking_pool.cpp:BlockingPool::start_thread':
        "the blocking pool's threads (at most its bound), for the blocking calls a caller waits for with its own limit",
    'base/logging.cpp:start': "the log writer, which flushes the lines to the day file",
    'net/ws_proxy.cpp:start': "a websocket's I/O loop while its session is open",
    'platform/instance_socket.cpp:SocketListener': "the single-instance listener, accepting later launches",
    'platform/linux/x11_clipboard.cpp:X11Clipboard::create':
        "the X11 clipboard's selection owner, answering other programs for the clipboard's life",
    'agent/codex/app_server.cpp:CodexAppServerClient::spawn': "the reader of the Codex agent's output while it runs",
    'app/recall_services.cpp:Recall::start_observer_loop':
        "the screen-activity observer, a pass every 500 ms while recall is on, asleep while it is off",
    'asr/cloud/volcengine_asr.cpp:start':
        "a Volcengine session's reader (blocked on the socket) and writer (blocked on its queue) while the session is open",
    'audio/audio_thread.cpp:AudioThread::create': "the audio thread, owning the input stream and serving its commands",
    'input/keyboard/keyboard_impl.cpp:KeyboardMonitor::start': "the key tap's loop, reading key events while the monitor runs",
    'input/mouse/platform_impl.cpp:MouseMonitor::start_locked':
        "the mouse tap's loop, reading button events while the monitor runs",
    'app/lib.cpp:run_on_large_stack': "the application context's build, once at the start, on the 8 MiB stack it needs",
    'rt/clock.cpp:Clock::set_timer': "a timer on a clock of a test's own, asleep on that clock (the program's clocks keep one queue)",
}

# Where the counts are headed: the ceilings come down to these.
GOAL = {
    'slots': 20,
    'statics': 15,
    'setters': 0,
    'threads': len(KEPT_THREADS),
    'mutexes': 0,
}

SKIP_DIRS = ('platform/fake/',)
# The annotated wrapper holds the standard mutexes it wraps.
MUTEX_WRAPPER = 'rt/mutex.hpp'
SLOT_TYPE_NAME = re.compile(r'(Host|Services|Env|Environment|Hooks|Deps|Loader|Effects|Backend|Callbacks|Options)$')


def sources():
    for folder, _, files in os.walk(src):
        for f in sorted(files):
            if not f.endswith(('.cpp', '.hpp', '.h', '.cc')):
                continue
            path = os.path.join(folder, f)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            if rel.startswith(SKIP_DIRS):
                continue
            yield rel, open(path, encoding='utf-8').read()


def strip(text):
    """Blanks comments, string and character literals and preprocessor lines,
    keeping line breaks."""
    text = re.sub(r'(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*', lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text)
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(')' + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r'[^\n]', ' ', text[i + 2:j]))
            i = j
        elif c in '"\'':
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator
                out.append(' ')
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out.append(c + ' ' * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


class Scope:
    def __init__(self, kind, name=''):
        self.kind = kind  # 'ns', 'class', 'fn', 'other'
        self.name = name
        self.fn = ''


def statements(code):
    """Yields (scope stack, statement text, line) for each statement ending in ';'
    and each block opener, with the kind of every enclosing brace."""
    stack = [Scope('ns')]
    start = 0
    line = 1
    start_line = 1
    paren = 0
    for i, c in enumerate(code):
        if c == '\n':
            line += 1
        elif c == '(':
            paren += 1
        elif c == ')':
            paren = max(0, paren - 1)
        elif c == '{' and paren == 0 and stack[-1].kind == 'init':
            stack.append(Scope('init'))
        elif c == '}' and paren == 0 and stack[-1].kind == 'init':
            stack.pop()
        elif c == '{' and paren == 0 and is_initializer(code[start:i].strip()):
            stack.append(Scope('init'))
        elif c == '{' and paren == 0:
            head = code[start:i].strip()
            kind, name = classify(head, stack[-1])
            yield stack, head, start_line, 'open'
            s = Scope(kind, name)
            s.fn = name if kind == 'fn' else stack[-1].fn
            stack.append(s)
            start = i + 1
            start_line = line
        elif c == '}' and paren == 0:
            if len(stack) > 1:
                stack.pop()
            start = i + 1
            start_line = line
        elif c == ';' and paren == 0:
            yield stack, code[start:i].strip(), start_line, 'end'
            start = i + 1
            start_line = line
        if start == i + 1 and c != '\n':
            pass
        if code[start:i + 1].strip() == '':
            start_line = line


def is_initializer(head):
    """A brace that continues a statement (a braced initialiser) rather than
    opening a block."""
    h = ' '.join(head.split())
    if not h:
        return False
    if re.match(r'^(?:(?:inline|export)\s+)?(namespace|extern|struct|class|union|enum|template|do|else|try)\b', h) and \
            not re.search(r'=\s*$|[^=<>!]=[^=]', h):
        return False
    if h.endswith(('=', ',', '(', 'return')) or re.search(r'(^|[^=<>!])=(?!=)', h):
        return True
    if re.search(r'\)\s*(const\s*)?(noexcept\s*)?(override\s*)?(final\s*)?(mutable\s*)?(->.*)?$', h) or h.endswith(']'):
        return False
    if re.search(r'\)\s*:\s*.*$', h):  # constructor initialiser list
        return False
    return bool(re.search(r'[\w>]$', h))


def classify(head, parent):
    h = ' '.join(head.split())
    if re.match(r'^(inline\s+)?namespace\b', h) or h.startswith('extern "'):
        return 'ns', ''
    m = re.match(r'^(?:template\s*<.*>\s*)?(?:struct|class|union)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)', h)
    if m and '(' not in h.split(m.group(1))[0]:
        return 'class', m.group(1)
    if re.match(r'^(?:enum)\b', h):
        return 'other', ''
    if parent.kind in ('ns', 'class'):
        m = re.search(r'([~\w:]+)\s*\([^;]*\)\s*(const\s*)?(noexcept\s*)?(override\s*)?(final\s*)?(->.*)?(:.*)?$', h)
        if m and not h.endswith('=') and '=' not in h.split('(')[0]:
            return 'fn', m.group(1)
        if h.endswith(']') or '[' in h and ')' in h:
            return 'fn', 'lambda'
        return 'other', ''
    if re.search(r'\)\s*(mutable\s*)?(->[^{]*)?$', h) or h.endswith(']') or re.search(r'\b(do|else|try)$', h):
        return 'fn' if parent.kind == 'fn' else 'other', parent.fn
    return 'other', ''


MUTEX_KIND = r'std::(?:mutex|recursive_mutex|shared_mutex|timed_mutex|recursive_timed_mutex)\b'
# A declared mutex, or one held through a pointer or an optional: a lock all the same.
MUTEX_MEMBER = re.compile(r'^(?:(?:static|inline|mutable)\s+)*'
                          rf'(?:{MUTEX_KIND}|std::(?:shared_ptr|unique_ptr|optional)<\s*{MUTEX_KIND}\s*>)\s+\w+')
THREAD = re.compile(r'\bstd::j?thread\s*[({]|\bstd::j?thread\s+\w+\s*[({]|\brt::spawn(_after)?\s*\(|(?<![\w:.>])spawn(_after)?\s*\(|'
                    r'\bg_thread_new\s*\(|\bpthread_create\s*\(|\bstd::async\s*\(|threads?_\.emplace_back\(\s*\[|'
                    r'(?:\.|->)spawn\s*\(')
# A member declared as a thread, so that its start in a constructor's
# initialiser list (`thread_([this] { ... })`) counts too.
THREAD_MEMBER = re.compile(r'\bstd::j?thread\s+(\w+)\s*;')
VARIABLE = re.compile(r'^(?:(?:static|inline|thread_local|mutable)\s+)*(?:[\w:<>,\s*&]+?)[\s*&]+(\w+)\s*(\{.*\}|=.*)?$', re.S)
ACCESS_LABEL = re.compile(r'^(?:(?:public|private|protected)\s*:\s*)+')
NOT_STATE = re.compile(r'\b(const|constexpr|constinit\s+const|using|typedef|friend|return|extern|template|operator|'
                       r'static_assert|goto|throw|delete|case)\b')


def declares_spawner(flat, m):
    """A declaration or definition of a function named spawn (its return type
    before the name), not a call."""
    if not re.match(r'spawn', m.group(0)):
        return False
    before = re.search(r'([\w>]+)\s+$', flat[:m.start()])
    return bool(before) and before.group(1) not in ('return', 'co_return', 'else', 'do')


def count():
    found = {'slots': [], 'statics': [], 'setters': [], 'threads': [], 'mutexes': []}
    per_type = {}
    all_sources = list(sources())
    # Thread members by module (header and source share one stem).
    thread_members = {}
    for rel, text in all_sources:
        stem = rel.rsplit('.', 1)[0]
        thread_members.setdefault(stem, set()).update(THREAD_MEMBER.findall(strip(text)))
    for rel, text in all_sources:
        code = strip(text)
        header = rel.endswith(('.hpp', '.h'))
        members = thread_members.get(rel.rsplit('.', 1)[0], set())
        started_in_init = re.compile(r'[:,]\s*(' + '|'.join(map(re.escape, members)) + r')\s*\(\s*\[') if members else None
        for stack, stmt, line, how in statements(code):
            top = stack[-1]
            flat = ' '.join(stmt.split())
            # Thread starts, anywhere. rt::spawn itself is not counted: its
            # callers are.
            if rel != 'rt/task.cpp' and not re.match(r'^#', flat):
                for m in THREAD.finditer(flat):
                    if declares_spawner(flat, m):
                        continue
                    found['threads'].append((rel, line, top.fn or flat[:60]))
                    break
                else:
                    if started_in_init and started_in_init.search(flat):
                        found['threads'].append((rel, line, top.fn or flat[:60]))
            if how != 'end':
                continue
            # A member right after an access label shares its statement.
            member = ACCESS_LABEL.sub('', flat) if top.kind == 'class' else flat
            if rel != MUTEX_WRAPPER and MUTEX_MEMBER.match(member):
                found['mutexes'].append((rel, line, member[:80]))
            # Slots: std::function members.
            if top.kind == 'class' and re.match(r'^(?:mutable\s+)?std::(move_only_)?function<.*>\s+\w+(\s*(=.*|\{.*\}))?$', flat):
                per_type.setdefault((rel, top.name), []).append(line)
            # Setters: free set_*/install_* declared in a header at namespace scope.
            if header and top.kind == 'ns':
                m = re.search(r'\b(set_\w+|install_\w+)\s*\((.*)\)', flat)
                first = m.group(2) if m else ''
                while re.search(r'<[^<>]*>', first):
                    first = re.sub(r'<[^<>]*>', '', first)
                first = first.split(',')[0]
                # A function that acts on what it is given (an object, a file, a
                # descriptor) is no process-wide setter.
                acts_on_argument = re.search(r'&|\*|\bint\s+fd\b|path', first)
                if m and not acts_on_argument and '=' not in flat.split('(')[0]:
                    found['setters'].append((rel, line, m.group(1)))
            # Statics holding state.
            if re.match(r'^(namespace|class|struct|union|enum)\b', flat):
                continue
            if NOT_STATE.search(flat.split('=')[0].split('{')[0]) or '(' in flat.split('=')[0].split('{')[0]:
                continue
            is_static = top.kind == 'ns' or re.match(r'^(static|thread_local)\b', flat) or \
                (top.kind == 'class' and re.match(r'^(inline\s+)?static\b', flat))
            if not is_static:
                continue
            if top.kind == 'class' and not re.match(r'^(inline\s+)?static\b', flat):
                continue
            if top.kind == 'ns' and not flat:
                continue
            m = VARIABLE.match(flat)
            if not m:
                continue
            name = m.group(1)
            if top.kind == 'ns' and not re.search(r'[\s*&]', flat.split('=')[0].split('{')[0].strip()):
                continue
            found['statics'].append((rel, line, name))
    for (rel, name), lines in per_type.items():
        if SLOT_TYPE_NAME.search(name) or len(lines) >= 3:
            for line in lines:
                found['slots'].append((rel, line, name))
    return found


def main():
    report = '--report' in sys.argv
    found = count()
    problems = []
    for what, places in found.items():
        if what == 'statics':
            kept = [p for p in places if f'{p[0]}:{p[2]}' in KEPT_STATICS]
            listed = {f'{p[0]}:{p[2]}' for p in places}
            for key in KEPT_STATICS:
                if key not in listed:
                    problems.append(f'statics: {key} is listed as kept but no longer exists; remove it from the list')
        if what == 'threads':
            listed = {f'{p[0]}:{p[2]}' for p in places}
            for key in KEPT_THREADS:
                if key not in listed:
                    problems.append(f'threads: {key} is listed as kept but no longer exists; remove it from the list')
        n = len(places)
        if n > CEILING[what]:
            problems.append(f'{what}: {n} above the ceiling of {CEILING[what]}')
        if report:
            print(f'== {what}: {n} (ceiling {CEILING[what]}, goal {GOAL.get(what)})')
            for rel, line, name in places:
                print(f'  {rel}:{line}: {name}')
        else:
            print(f'{what}: {n} (ceiling {CEILING[what]}, goal {GOAL.get(what)})')
    for p in problems:
        print(p)
    if problems:
        sys.exit(1)


if __name__ == '__main__':
    main()
