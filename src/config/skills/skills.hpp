#pragma once
// Skills: Markdown instruction files per scope (voice input, voice assistant),
// built in or written by the user. This module holds the loaded records, the
// name rules and what reaches a prompt; `builtin`, `parser`, `storage` and
// `migration` hold the compiled-in table, SKILL.md files and skills-state.json.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace config::skills {

enum class SkillScope { VoiceInput, VoiceAssistant };
enum class SkillSource { Builtin, User };

// "voice_input" / "voice_assistant", the folder and state-key names.
std::string_view scope_name(SkillScope scope);
std::optional<SkillScope> parse_scope(std::string_view name);
// "builtin" / "user".
std::string_view source_name(SkillSource source);
std::optional<SkillSource> parse_source(std::string_view name);

struct SkillEntry {
  std::string name;
  std::string description;
  std::string content;  // the instructions, without the header
  SkillScope scope = SkillScope::VoiceInput;
  bool enabled = false;
  SkillSource source = SkillSource::User;

  bool operator==(const SkillEntry&) const = default;
};

// The voice-input organize strength of the `voice_input_organize_level`
// setting: "raw" (0), "light" (1, the default for any other text) and
// "strong" (2).
class OrganizeLevel {
 public:
  enum Value : std::uint8_t { Raw = 0, Light = 1, Strong = 2 };
  constexpr OrganizeLevel(Value value = Light) : value_(value) {}
  static OrganizeLevel from_config_str(const std::optional<std::string>& value);
  constexpr operator Value() const { return value_; }
  // "raw", "light" or "strong", as member requests write it.
  std::string_view as_str() const;
  // The built-in cleanup skill of the level: "Light Cleanup", "Deep Cleanup", none for raw.
  std::optional<std::string_view> skill_name() const;

 private:
  Value value_;
};

inline constexpr std::size_t kMaxSkillNameBytes = 200;

// Nothing when the name can be a folder of its own on every desktop; else the
// rule it breaks ("Skill name cannot contain '/'", "'CON' is a reserved name", ...).
Status validate_skill_name(std::string_view name);

// Appends a "# Skills" part for the enabled skills of `scope` whose content is
// not blank, sorted by name (equal names keep list order); the prompt is
// unchanged when there is none.
std::string build_prompt_with_skills(std::string_view prompt, const std::vector<SkillEntry>& skills,
                                     SkillScope scope);

// The skills text of a member voice-input request: the enabled voice-input
// skills with content, sorted like the prompt, one "## name" block each; empty
// when there is none.
std::string build_voice_input_member_skills_payload(const std::vector<SkillEntry>& skills);

}  // namespace config::skills
