#!/usr/bin/env python3
"""Checks that no code outside the provider catalogue decides by a language-model provider id,
and that no code decides the kind of a failure by searching its text.

The ids are the rows of src/config/llm_catalog.cpp. Outside the catalogue and the
configuration records that must name them (the record keys, the presets, the
migrations that read old ids), a provider id written in the code may not be
compared (`== "openai"`, `!= "claude"`, `starts_with("custom_provider_")`) and no
line may list two or more of them: such a comparison or list is a copy of a
catalogue row, and copies drift. Exits 1 and names each line that breaks this.

The speech services share a few ids with the model providers ("volcengine",
"mimo", "stepfun", "plinva_member"); their own catalogue and folders speak of the
speech services and are not looked at.

A failure's kind (retry, compaction, sign-in, a card) is a typed value its
producer sets (a status, an errno, the provider's code); its message is for the
user and the log. So no function may be an `is_..._error(text)`-style predicate
over a string, and no line may `find`, `contains`, `starts_with` or `ends_with`
in an error's message (a name holding "error", "failure" or "reason", or
`.error()`, or its `.message`), compare an error with one of our texts
(`.error() == kPaused`: a sentinel), or lower-case an error's text to search it,
at once or through a local holding the lowered copy (made by a lowering call or
lowered in place) until its function ends. Nor may it search a text parameter
of a function (or lambda) named for an error or failure (`transport_failure(
std::string_view e)` then `e.find(`), or a local that is a plain copy of an
error's text (`std::string_view text = failed.error().message;`), whatever
their names. A "//" inside a string is code, not
a comment. `--self-test` checks the shapes on snippets of their own. The places not yet converted are listed in KEPT_ERROR_TEXT with
how many such lines each has; the counts only come down (a count above or below
the listed one fails, so a converted place is struck from the list). A
provider's documented sentences, matched in a catalogue where it sends no code,
are listed in DOCUMENTED_SENTENCES the same way.
"""
import os
import re
import sys

root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
src = os.path.join(root, 'src')

# Where provider ids belong, by path under src/.
ALLOWED = {
    'config/llm_catalog.hpp',
    'config/llm_catalog.cpp',
    'config/ai_correction.cpp',        # the keys of the provider table
    'config/store/ai_presets.hpp',     # the built-in presets
    'config/store/ai_presets.cpp',
    'config/store/ai_migration.cpp',   # files of older versions, read as they were written
}
# The speech side names its own services.
SPEECH = ('config/asr_', 'asr/', 'processing/')

catalogue = open(os.path.join(src, 'config', 'llm_catalog.cpp'), encoding='utf-8').read()
header = open(os.path.join(src, 'config', 'llm_catalog.hpp'), encoding='utf-8').read()
ids = set(re.findall(r'\.id = "([^"]+)"', catalogue))
for name in ('kMemberProviderId', 'kCustomProviderPrefix'):
    m = re.search(name + r' = "([^"]+)"', header)
    if m:
        ids.add(m.group(1))
if len(ids) < 20:
    sys.exit(f'check_provider_ids: found only {len(ids)} ids in the catalogue; has its row form changed?')

literal = '"(' + '|'.join(sorted((re.escape(i) for i in ids), key=len, reverse=True)) + ')"'
compare = re.compile(r'(?:==|!=)\s*' + literal + r'|' + literal + r'\s*(?:==|!=)|starts_with\(\s*' + literal)
any_id = re.compile(literal)

# Files that still decide by an error's words, with their number of such lines.
KEPT_ERROR_TEXT = {
    # The sentence shown for a message that came as text alone, picked by its
    # keywords; it sets no kind, and its callers (many) hold only the text.
    'base/localized.cpp': 1,
    # Where our own JSON reader says it stopped (" at line L column C"), read
    # back from its message to tell the user; the reader gives no position.
    'config/store/startup_load.cpp': 1,
}
# The documented sentences of a provider that sends no code for a failure,
# one table per provider in a catalogue, read from the provider's own message
# field alone. They stay; their number is fixed like the kept ones.
DOCUMENTED_SENTENCES = {
    'config/asr_catalog.cpp': 1,         # Aliyun's realtime rate complaint
    'net/ai_chat.cpp': 1,                # a model provider's context-overflow sentences
}

text_predicate = re.compile(
    r'\bbool\s+(is_\w*(?:error|failure|fault)\w*)\s*\(\s*(?:const\s+)?std::(?:string_view|string)\b')
searched = re.compile(
    r'(\b\w*(?:error|failure|reason)\w*(?:\.(?:message|detail))?|\.error\(\)(?:\.message)?)'
    r'\s*\.\s*(?:find|contains|starts_with|ends_with|rfind)\s*\('
    r'|\bcontains\(\s*(\w*(?:error|failure|reason)\w*)\s*,',
    re.IGNORECASE)
# An error told by being equal to one of our texts (a sentinel), and a lowered
# copy of an error's text made to be searched.
compared = re.compile(
    r'(?:\.error\(\)|\b\w*(?:error|failure)\b)\s*(?:==|!=)\s*(?:(?:\w+::)*k[A-Z]\w*|"|std::string)'
    r'|(?:(?:\w+::)*\bk[A-Z]\w*|")\s*(?:==|!=)\s*\w*\.error\(\)',
    re.IGNORECASE)
lowered = re.compile(r'ascii_lower\(\s*\w*(?:error|failure|reason)\w*\s*\)', re.IGNORECASE)

# A lowered copy of an error's text kept in a local and searched there: made
# by a lowering call (`auto lower = ascii_lower(error.message)`) or by
# lowering a copy in place (`std::string lower(message);` then
# `std::transform(...tolower)` or a loop of tolower over it), then searched
# (`lower.find(`, `contains_any(lower, ...)`) before its function ends.
ERROR_WORDS = r'(?:error|failure|reason|message|detail|what\(\))'
error_source = re.compile(ERROR_WORDS, re.IGNORECASE)
LOWERING = r'(?:\w+::)*(?:ascii_lower|to_lower|lowercase|lower)\s*\('
lowered_local = re.compile(r'\b(?:auto|std::string)\s+(?:const\s+)?(\w+)\s*(?:=|\(|\{)\s*' + LOWERING + r'(.*)')
copied_local = re.compile(r'\b(?:auto|std::string)\s+(?:const\s+)?(\w+)\s*(?:=|\(|\{)\s*(.*)')
lowered_in_place = re.compile(
    r'std::transform\(\s*(\w+)\.begin\(\).*tolower'
    r'|\bfor\s*\(\s*(?:auto|char)\s*&\s*\w+\s*:\s*(\w+)\s*\).*tolower')
# A lowering call on an error's text searched at once, without a local.
lowered_searched = re.compile(LOWERING + r'[^;]*' + ERROR_WORDS + r'[^;]*\)\s*\.\s*(?:find|contains|starts_with|ends_with|rfind)\s*\(',
                              re.IGNORECASE)


# A function or lambda named for an error or failure, and its parameters: the
# text ones hold the failure's words.
failure_function = re.compile(
    r'\b(\w*(?:error|failure|fault)\w*)\s*(?:=\s*\[[^\]]*\]\s*)?\(([^()]*)\)\s*(?:const\s*)?(?:->[^{;]*)?\{',
    re.IGNORECASE)
text_parameter = re.compile(r'^\s*(?:const\s+)?(?:std::string_view|std::string|char\s+const|const\s+char)\s*[&*]?\s*(\w+)\s*$')
# A local that is an error's text itself, not something made from it (a
# parsed answer, a table lookup): `auto text = error.message;`.
error_copy = re.compile(
    r'\b(?:auto|std::string|std::string_view)\s+(?:const\s+)?&?\s*(\w+)\s*(?:=|\(|\{)\s*'
    r'(?:std::string(?:_view)?\(\s*)?'
    r'(?:[\w:]+(?:\.|->))*(?:message|detail|what\(\)|error\(\)(?:\.message)?|\w*(?:error|failure)\w*)'
    r'\s*[)}]?\s*;', re.IGNORECASE)


def text_parameters(code):
    """The text parameters of a function or lambda named for a failure that starts on this line."""
    m = failure_function.search(code)
    if not m:
        return []
    names = []
    for param in m.group(2).split(','):
        t = text_parameter.match(param.split('=')[0])
        if t:
            names.append(t.group(1))
    return names


def local_search(name):
    n = re.escape(name)
    return re.compile(r'\b' + n + r'\s*\.\s*(?:find|contains|starts_with|ends_with|rfind)\s*\('
                      r'|\b(?:contains|has|starts_with|ends_with)\w*\(\s*' + n + r'\s*,'
                      r'|\b\w*_any\w*\(\s*' + n + r'\s*,')


class LoweredCopies:
    """Follows one file's lines: the locals and parameters that hold an error's text (lowered or as it came), until
    their function ends."""

    def __init__(self):
        self.copies = {}   # local -> its initialiser, for a copy lowered later in place
        self.lowered = {}  # local -> its search pattern

    def searches(self, line, code):
        if line.startswith('}'):
            self.copies.clear()
            self.lowered.clear()
            return False
        found = bool(lowered_searched.search(code)) or any(p.search(code) for p in self.lowered.values())
        for name in text_parameters(code):
            self.lowered[name] = local_search(name)
        if (m := error_copy.search(code)):
            self.lowered[m.group(1)] = local_search(m.group(1))
        m = lowered_local.search(code)
        if m and error_source.search(m.group(2)):
            self.lowered[m.group(1)] = local_search(m.group(1))
        elif (m := copied_local.search(code)):
            self.copies[m.group(1)] = m.group(2)
        m = lowered_in_place.search(code)
        if m:
            name = m.group(1) or m.group(2)
            if error_source.search(self.copies.get(name, '')):
                self.lowered[name] = local_search(name)
        return found


def source_lines():
    """Every line of the sources under src/: (path under src, number, line, code without its comment)."""
    for folder, _, files in sorted(os.walk(src)):
        for f in sorted(files):
            if not f.endswith(('.cpp', '.hpp', '.h', '.cc')):
                continue
            path = os.path.join(folder, f)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            with open(path, encoding='utf-8') as lines:
                for number, line in enumerate(lines, 1):
                    yield rel, number, line, without_comment(line)


def without_comment(line):
    """The line before its `//` comment; a "//" inside a string (an address's "://") is code."""
    quoted = None
    i = 0
    while i < len(line):
        c = line[i]
        if quoted:
            if c == '\\':
                i += 1
            elif c == quoted:
                quoted = None
        elif c in '"\'':
            quoted = c
        elif line.startswith('//', i):
            return line[:i]
        i += 1
    return line


def searches_error_text(code):
    if compared.search(code) or lowered.search(code):
        return True
    for m in searched.finditer(code):
        name = m.group(1) or m.group(2)
        # A plural name is a table of failures looked up by key, not a message.
        if not name.rstrip('_').endswith('s'):
            return True
    return False

def decides_by_error_text(lines):
    """Whether any of a snippet's lines (one function or more, as in a file) decides by an error's text."""
    copies = LoweredCopies()
    found = False
    for line in lines:
        code = without_comment(line)
        searched_copy = copies.searches(line, code)
        found = found or bool(text_predicate.search(code) or searches_error_text(code) or searched_copy)
    return found


# The shapes the check knows, each with whether it must be found.
SHAPES = [
    ('a predicate over a text', True, ['bool is_network_error(std::string_view text) {']),
    ('a search in a message', True, ['  if (error.message.find("timeout") != npos) return true;']),
    ('a table of failures looked up by key', False, ['  auto it = failures.find(key);']),
    ('a lowered copy of the message, searched', True,
     ['bool says_timeout(const Failure& failure) {',
      '  const std::string lower = unicode_text::ascii_lower(failure.message);',
      '  return lower.find("timeout") != std::string::npos;', '}']),
    ('a copy lowered in place with std::transform', True,
     ['bool f(std::string_view message) {', '  std::string lower(message);',
      '  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);',
      '  return lower.contains("connect");', '}']),
    ('a copy lowered in place by a loop', True,
     ['bool f(const std::string& detail) {', '  std::string t = detail;',
      '  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));',
      '  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };', '}']),
    ('a lowered copy handed to a search helper', True,
     ['  std::string text = unicode_text::ascii_lower(net::strip_url_from_error(error.message));',
      '  return contains_any(text, kTransient);']),
    ('a lowered message searched at once', True,
     ['  return to_lower(e.what()).find("refused") != std::string::npos;']),
    ('a lowered header name', False,
     ['  std::string lower = unicode_text::ascii_lower(h.name);', '  return lower.find("content-") == 0;']),
    ('a lowered transcript', False,
     ['  auto lower = unicode_text::to_lower(transcript);', '  return lower.find("open") != std::string::npos;']),
    ('a text parameter of a failure\'s function, searched', True,
     ['ConnectFailure transport_failure(std::string_view e) {', '  for (auto word : kRows[i].any) {',
      '    if (e.find(word) != std::string_view::npos) return {};', '  }', '}']),
    ('a text parameter of a failure\'s lambda, searched', True,
     ['  auto said_failure = [&](const std::string& said) {', '    return said.contains("403");', '  };']),
    ('a local that is an error\'s text, searched', True,
     ['  std::string_view text = connected.error().message;', '  if (text.find("Forbidden") != npos) return denied();']),
    ('an address searched in a function that connects', False,
     ['Result<Stream> connect_with_auth(std::string_view url) {',
      '  if (url.find("bigmodel_async") != std::string::npos) skip_ack();', '}']),
    ('an answer parsed from a message, searched by key', False,
     ['  auto parsed = json_input::parse(message);', '  if (parsed->contains("code")) read_code();']),
    ('a lowered message searched only in another function', False,
     ['std::string lowered_message(const Failure& failure) {',
      '  auto lower = unicode_text::ascii_lower(failure.message);', '  return lower;', '}',
      'bool has_open(std::string_view lower) {', '  return lower.find("open") != std::string::npos;', '}']),
]

if '--self-test' in sys.argv[1:]:
    wrong = [name for name, expected, lines in SHAPES if decides_by_error_text(lines) != expected]
    for name in wrong:
        print(f'check_provider_ids: the shape "{name}" is told wrongly')
    sys.exit(1 if wrong else 0)

problems = []
error_text = {}
copies = None
current = None
for rel, number, line, code in source_lines():
    if rel != current:
        current, copies = rel, LoweredCopies()
    searched_copy = copies.searches(line, code)
    if text_predicate.search(code) or searches_error_text(code) or searched_copy:
        error_text.setdefault(rel, []).append(f'{rel}:{number}: decides by an error\'s text: {line.strip()}')
for rel, lines in sorted(error_text.items()):
    table = 'DOCUMENTED_SENTENCES' if rel in DOCUMENTED_SENTENCES else 'KEPT_ERROR_TEXT'
    kept = KEPT_ERROR_TEXT.get(rel, 0) + DOCUMENTED_SENTENCES.get(rel, 0)
    if len(lines) > kept:
        problems.extend(lines)
    elif len(lines) < kept:
        problems.append(f'{rel}: {len(lines)} line(s) decide by an error\'s text, {kept} kept: lower {table}')
for table, name in ((KEPT_ERROR_TEXT, 'KEPT_ERROR_TEXT'), (DOCUMENTED_SENTENCES, 'DOCUMENTED_SENTENCES')):
    for rel in sorted(table):
        if rel not in error_text:
            problems.append(f'{rel}: no longer decides by an error\'s text: strike it from {name}')

for rel, number, line, code in source_lines():
    if rel in ALLOWED or rel.startswith(SPEECH):
        continue
    if compare.search(code):
        problems.append(f'{rel}:{number}: compares a provider id: {line.strip()}')
    elif len(set(any_id.findall(code))) >= 2:
        problems.append(f'{rel}:{number}: lists provider ids: {line.strip()}')

for p in problems:
    print(p)
if problems:
    print(f'{len(problems)} problem(s): decide by a provider id (ask config/llm_catalog) or by an error\'s text '
          '(carry its kind)')
    sys.exit(1)
