#!/usr/bin/env python3
"""Checks that no code outside the provider catalogue decides by a language-model provider id.

The ids are the rows of src/config/llm_catalog.cpp. Outside the catalogue and the
configuration records that must name them (the record keys, the presets, the
migrations that read old ids), a provider id written in the code may not be
compared (`== "openai"`, `!= "claude"`, `starts_with("custom_provider_")`) and no
line may list two or more of them: such a comparison or list is a copy of a
catalogue row, and copies drift. Exits 1 and names each line that breaks this.

The speech services share a few ids with the model providers ("volcengine",
"mimo", "stepfun", "plinva_member"); their own catalogue and folders speak of the
speech services and are not looked at.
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

problems = []
for folder, _, files in os.walk(src):
    for f in files:
        if not f.endswith(('.cpp', '.hpp', '.h', '.cc')):
            continue
        path = os.path.join(folder, f)
        rel = os.path.relpath(path, src).replace(os.sep, '/')
        if rel in ALLOWED or rel.startswith(SPEECH):
            continue
        for number, line in enumerate(open(path, encoding='utf-8'), 1):
            code = line.split('//', 1)[0]
            if compare.search(code):
                problems.append(f'{rel}:{number}: compares a provider id: {line.strip()}')
            elif len(set(any_id.findall(code))) >= 2:
                problems.append(f'{rel}:{number}: lists provider ids: {line.strip()}')

for p in problems:
    print(p)
if problems:
    print(f'{len(problems)} place(s) decide by a provider id; ask config/llm_catalog instead')
    sys.exit(1)
