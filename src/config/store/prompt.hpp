#pragma once
// The system prompt a language model receives: the caller's base prompt
// extended with the user dictionary, skills, personal preferences and memory.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "config/skills/skills.hpp"

namespace memory::storage {
class CoreDocumentLocks;
}

namespace config {

// Appends "\n\n<heading>\n\n[<intro>\n\n]<trimmed body>" to the prompt with
// its trailing white space removed; a blank body leaves the prompt as it is.
std::string append_prompt_section(std::string_view prompt, std::string_view heading,
                                  std::optional<std::string_view> intro, std::string_view body);
std::string build_prompt_with_dictionary_md(std::string_view prompt, std::string_view dictionary);
std::string build_prompt_with_memory_md(std::string_view prompt, std::string_view memory);

// Voice input: base, dictionary bullets, skills, personal preferences.
// Voice assistant: base, dictionary, memory, skills.
std::string build_complete_prompt_v3(std::string_view base, const std::optional<std::string>& personal_preference,
                                     const std::vector<skills::SkillEntry>& skills, std::string_view dictionary,
                                     std::string_view memory, skills::SkillScope scope);

// The user's style memory, trimmed; no value when it is blank or unreadable.
std::optional<std::string> get_personal_preference();
// What a correction uses: the style memory, unless the user switched the
// preference off (`ai.personal_preference_enabled` false).
std::optional<std::string> personal_preference_for(const AppConfig& config);

// Older front ends kept the preference text in config.json
// (`ai.personal_preference`), where no prompt read it. Moves a non-blank one
// into the style memory once (added below what is there, unless that holds
// it already, under the style's lock of `locks`) and clears it in `config`;
// true when `config` changed. A text the memory refuses stays in `config`, to
// be moved at a later start.
bool move_config_preference_to_style_memory(memory::storage::CoreDocumentLocks& locks, AppConfig& config);

// Copies of the voice-input skills with one of the given names, switched on.
std::vector<config::skills::SkillEntry> select_voice_input_skills_by_name(
    const std::vector<config::skills::SkillEntry>& skills, const std::vector<std::string>& names);

}  // namespace config
