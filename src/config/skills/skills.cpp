#include "config/skills/skills.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "config/text.hpp"

namespace config::skills {

namespace {

constexpr std::string_view kVoiceInput = "voice_input";
constexpr std::string_view kVoiceAssistant = "voice_assistant";
constexpr std::string_view kInputIntro = "Only apply the enabled processing below; do not perform any extra action:";
constexpr std::string_view kAssistantIntro = "Automatically match the most suitable skill based on content:";

// Characters no file name may hold on one of the desktops a skill folder may
// be synced to.
constexpr std::string_view kForbiddenNameChars = "/\\:*?\"<>|";

// The skills of `scope` that reach a prompt, sorted by name.
std::vector<const SkillEntry*> prompt_skills(const std::vector<SkillEntry>& skills, SkillScope scope) {
  std::vector<const SkillEntry*> chosen;
  for (const auto& s : skills) {
    if (s.enabled && s.scope == scope && !text::is_blank(s.content)) chosen.push_back(&s);
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  return chosen;
}

std::string input_blocks(const std::vector<const SkillEntry*>& chosen) {
  std::string out;
  for (const auto* s : chosen) {
    if (!out.empty()) out += "\n\n";
    out += "## ";
    out += s->name;
    out += "\n\n";
    out += text::trim(s->content);
  }
  return out;
}

}  // namespace

std::string_view scope_name(SkillScope scope) {
  return scope == SkillScope::VoiceInput ? kVoiceInput : kVoiceAssistant;
}

std::optional<SkillScope> parse_scope(std::string_view name) {
  if (name == kVoiceInput) return SkillScope::VoiceInput;
  if (name == kVoiceAssistant) return SkillScope::VoiceAssistant;
  return std::nullopt;
}

std::string_view source_name(SkillSource source) { return source == SkillSource::Builtin ? "builtin" : "user"; }

std::optional<SkillSource> parse_source(std::string_view name) {
  if (name == "builtin") return SkillSource::Builtin;
  if (name == "user") return SkillSource::User;
  return std::nullopt;
}

OrganizeLevel OrganizeLevel::from_config_str(const std::optional<std::string>& value) {
  if (value == "raw") return Raw;
  if (value == "strong") return Strong;
  return Light;
}

std::string_view OrganizeLevel::as_str() const {
  switch (value_) {
    case Raw: return "raw";
    case Strong: return "strong";
    default: return "light";
  }
}

std::optional<std::string_view> OrganizeLevel::skill_name() const {
  switch (value_) {
    case Raw: return std::nullopt;
    case Strong: return "Deep Cleanup";
    default: return "Light Cleanup";
  }
}

Status validate_skill_name(std::string_view name) {
  if (name.empty()) return fail("Skill name cannot be empty");
  if (text::is_blank(name)) return fail("Skill name cannot be only whitespace");
  if (text::trim(name).size() != name.size()) return fail("Skill name cannot start or end with whitespace");
  if (name == "." || name == "..") return fail("Skill name cannot be '.' or '..'");
  if (name.starts_with('.')) return fail("Skill name cannot start with '.'");
  if (name.ends_with('.') || name.ends_with(' ')) return fail("Skill name cannot end with '.' or ' '");
  for (std::size_t i = 0; i < name.size();) {
    if (text::is_control(text::next_code_point(name, i))) return fail("Skill name cannot contain control characters");
  }
  for (char c : name) {
    if (kForbiddenNameChars.find(c) != std::string_view::npos) {
      return fail(fmt::format("Skill name cannot contain '{}'", c));
    }
  }
  if (text::is_reserved_device_name(name)) return fail(fmt::format("'{}' is a reserved name", name));
  if (name.size() > kMaxSkillNameBytes) {
    return fail(fmt::format("Skill name too long ({} bytes, max {})", name.size(), kMaxSkillNameBytes));
  }
  return {};
}

std::string build_prompt_with_skills(std::string_view prompt, const std::vector<SkillEntry>& skills,
                                     SkillScope scope) {
  auto chosen = prompt_skills(skills, scope);
  if (chosen.empty()) return std::string(prompt);
  std::string out(prompt);
  out += "\n\n# Skills\n\n";
  if (scope == SkillScope::VoiceInput) {
    out += kInputIntro;
    out += "\n\n";
    out += input_blocks(chosen);
  } else {
    out += kAssistantIntro;
    out += "\n\n<available_skills>";
    for (const auto* s : chosen) {
      out += "\n<skill>\n<name>" + s->name + "</name>\n<description>" + s->description +
             "</description>\n<instructions>\n";
      out += text::trim(s->content);
      out += "\n</instructions>\n</skill>";
    }
    out += "\n</available_skills>";
  }
  return out;
}

std::string build_voice_input_member_skills_payload(const std::vector<SkillEntry>& skills) {
  return input_blocks(prompt_skills(skills, SkillScope::VoiceInput));
}

}  // namespace config::skills
