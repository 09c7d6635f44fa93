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
`.error()`), compare an error with one of our texts (`.error() == kPaused`: a
sentinel), or lower-case an error's text to search it. A "//" inside a string is
code, not a comment. The places not yet converted are listed in KEPT_ERROR_TEXT with
how many such lines each has; the counts only come down (a count above or below
the listed one fails, so a converted place is struck from the list).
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
    'processing/retry_asr.cpp': 1,       # the retry of a service other than the member's, by words of its failure
    'processing/retry_asr.hpp': 1,
}

text_predicate = re.compile(
    r'\bbool\s+(is_\w*(?:error|failure|fault)\w*)\s*\(\s*(?:const\s+)?std::(?:string_view|string)\b')
searched = re.compile(
    r'(\b\w*(?:error|failure|reason)\w*|\.error\(\)(?:\.message)?)\s*\.\s*(?:find|contains|starts_with|ends_with|rfind)\s*\('
    r'|\bcontains\(\s*(\w*(?:error|failure|reason)\w*)\s*,',
    re.IGNORECASE)
# An error told by being equal to one of our texts (a sentinel), and a lowered
# copy of an error's text made to be searched.
compared = re.compile(
    r'(?:\.error\(\)|\b\w*(?:error|failure)\b)\s*(?:==|!=)\s*(?:(?:\w+::)*k[A-Z]\w*|"|std::string)'
    r'|(?:(?:\w+::)*\bk[A-Z]\w*|")\s*(?:==|!=)\s*\w*\.error\(\)',
    re.IGNORECASE)
lowered = re.compile(r'ascii_lower\(\s*\w*(?:error|failure|reason)\w*\s*\)', re.IGNORECASE)


def source_lines():
    """Every line of the sources under src/: (path under src, number, line, code without its comment)."""
    for folder, _, files in os.walk(src):
        for f in files:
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

problems = []
error_text = {}
for rel, number, line, code in source_lines():
    if text_predicate.search(code) or searches_error_text(code):
        error_text.setdefault(rel, []).append(f'{rel}:{number}: decides by an error\'s text: {line.strip()}')
for rel, lines in sorted(error_text.items()):
    kept = KEPT_ERROR_TEXT.get(rel, 0)
    if len(lines) > kept:
        problems.extend(lines)
    elif len(lines) < kept:
        problems.append(f'{rel}: {len(lines)} line(s) decide by an error\'s text, {kept} kept: lower KEPT_ERROR_TEXT')
for rel, kept in sorted(KEPT_ERROR_TEXT.items()):
    if rel not in error_text:
        problems.append(f'{rel}: no longer decides by an error\'s text: strike it from KEPT_ERROR_TEXT')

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
