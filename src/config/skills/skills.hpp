#pragma once
// The loaded skills as the prompt builders see them. The skills store (the
// SKILL.md files, their state and migration) fills these records.
#include <string>
#include <string_view>
#include <vector>

namespace config::skills {

enum class SkillScope { VoiceInput, VoiceAssistant };
enum class SkillSource { Builtin, User };

struct SkillEntry {
  std::string name;
  std::string description;
  std::string content;
  SkillScope scope = SkillScope::VoiceInput;
  bool enabled = false;
  SkillSource source = SkillSource::User;

  bool operator==(const SkillEntry&) const = default;
};

// The voice-input organize strength of the `voice_input_organize_level` setting.
enum class OrganizeLevel { Raw, Light, Strong };
OrganizeLevel organize_level_from_config_str(std::string_view value);
// "raw", "light" or "strong".
std::string_view organize_level_name(OrganizeLevel level);
// The built-in cleanup skill of a level: "Light Cleanup", "Deep Cleanup", none for raw.
std::vector<std::string> organize_level_skill_names(OrganizeLevel level);

// Appends a "# Skills" part for the enabled skills of `scope` that have
// content, sorted by name; the prompt is unchanged when there is none.
std::string build_prompt_with_skills(std::string_view prompt, const std::vector<SkillEntry>& skills,
                                     SkillScope scope);

}  // namespace config::skills
