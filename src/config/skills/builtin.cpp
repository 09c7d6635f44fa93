#include "config/skills/builtin.hpp"

#include <algorithm>
#include <array>

#include "base/logging.hpp"
#include "config/skills/parser.hpp"

namespace config::skills::builtin {

namespace {

struct BuiltinRow {
  SkillScope scope;
  bool enabled;
  std::string_view file;  // the SKILL.md text
};

constexpr std::array<std::string_view, 4> kHiddenNames = {"AI Draft", "Deep Cleanup", "Light Cleanup",
                                                          "quenlark-troubleshooting"};

constexpr std::array<BuiltinRow, 4> kBuiltinTable = {{
    {SkillScope::VoiceInput, true, R"(---
name: "Light Cleanup"
description: "Light cleanup of dictated text: remove fillers and false starts, keep the speaker's words."
---

Clean up the transcript lightly:

- Remove filler words and sounds (um, uh, er, 嗯, 啊, 那个, 就是说) when they carry no meaning.
- Remove stutters, immediate repetitions and false starts that the speaker corrected at once.
- Fix punctuation and capitalisation, and split run-on speech into sentences.
- Keep the speaker's own words, word order, tone and language. Do not summarise, shorten, expand, translate or answer the text.
)"},
    {SkillScope::VoiceInput, true, R"(---
name: "Deep Cleanup"
description: "Thorough cleanup of dictated text: fluent written sentences with the speaker's meaning intact."
---

Turn the transcript into clear written text:

- Do everything of a light cleanup: remove fillers, stutters, repetitions and false starts; fix punctuation.
- When the speaker corrects themselves ("no, I mean ..."), keep only the corrected version.
- Rephrase spoken, rambling sentences into fluent written ones and merge fragments that belong together.
- When the speaker lists several items or steps, write them as a list; use short paragraphs for separate topics.
- Keep every fact, name, number and intention, and keep the speaker's language. Do not add content, opinions or answers.
)"},
    {SkillScope::VoiceAssistant, true, R"(---
name: "AI Draft"
description: "Write the text the user needs right now, based on the current screen and the spoken request."
---

Use this skill when the user asks for a draft, or releases the voice key without speaking.

1. Look at the current screen: which application and field have focus, what conversation, document or form is shown, and what the user has already typed.
2. Work out the text that fits at the cursor: a reply to the last message, the next paragraph, a subject line, a form answer.
3. Write it in the language and tone of the surrounding text, ready to use as it is, without explanations or alternatives.
4. Deliver it at the cursor.
)"},
    {SkillScope::VoiceAssistant, true, R"(---
name: "quenlark-troubleshooting"
description: "Help the user when dictation, hotkeys, recognition, correction or sign-in of this application do not work."
---

Use this skill when the user reports a problem with this application itself.

1. Ask for or read the facts: what they did, what they expected, what happened, and any error text shown.
2. Check the usual causes in this order: microphone choice and input level; hotkey conflicts with other applications; the selected speech service and its API key or network proxy; the AI correction provider and model; the sign-in and membership state.
3. Read the application's configuration when it helps, and never reveal API keys or tokens in the answer.
4. Explain the likely cause and the steps to fix it, one step at a time, in the user's language.
)"},
}};

std::vector<SkillEntry> parse_table() {
  std::vector<SkillEntry> out;
  for (const auto& row : kBuiltinTable) {
    auto parsed = parser::parse_skill_file(row.file);
    if (!parsed) {
      logging::error("[Skills] Built-in skill table entry is invalid: {}", parsed.error());
      continue;
    }
    out.push_back({std::move(parsed->meta.name), std::move(parsed->meta.description), std::move(parsed->body),
                   row.scope, row.enabled, SkillSource::Builtin});
  }
  return out;
}

const std::vector<SkillEntry>& table() {
  static const std::vector<SkillEntry> kParsed = parse_table();
  return kParsed;
}

}  // namespace

std::vector<SkillEntry> builtin_skills() { return table(); }

bool is_hidden_builtin(std::string_view name) {
  return std::find(kHiddenNames.begin(), kHiddenNames.end(), name) != kHiddenNames.end();
}

bool is_builtin_skill(std::string_view name, SkillScope scope) {
  const auto& skills = table();
  return std::any_of(skills.begin(), skills.end(),
                     [&](const SkillEntry& s) { return s.scope == scope && s.name == name; });
}

}  // namespace config::skills::builtin
