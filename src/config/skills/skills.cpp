#include "config/skills/skills.hpp"

#include <algorithm>

#include "config/text.hpp"

namespace config::skills {

OrganizeLevel organize_level_from_config_str(std::string_view value) {
  if (value == "raw") return OrganizeLevel::Raw;
  if (value == "strong") return OrganizeLevel::Strong;
  return OrganizeLevel::Light;
}

std::string_view organize_level_name(OrganizeLevel level) {
  switch (level) {
    case OrganizeLevel::Raw: return "raw";
    case OrganizeLevel::Strong: return "strong";
    default: return "light";
  }
}

std::vector<std::string> organize_level_skill_names(OrganizeLevel level) {
  switch (level) {
    case OrganizeLevel::Raw: return {};
    case OrganizeLevel::Strong: return {"Deep Cleanup"};
    default: return {"Light Cleanup"};
  }
}

std::string build_prompt_with_skills(std::string_view prompt, const std::vector<SkillEntry>& skills,
                                     SkillScope scope) {
  std::vector<const SkillEntry*> chosen;
  for (const auto& s : skills) {
    if (s.enabled && s.scope == scope && !text::is_blank(s.content)) chosen.push_back(&s);
  }
  if (chosen.empty()) return std::string(prompt);
  std::stable_sort(chosen.begin(), chosen.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  std::string out(prompt);
  out += "\n\n# Skills\n\n";
  if (scope == SkillScope::VoiceInput) {
    out += "Only apply the enabled processing below; do not perform any extra action:";
    for (const auto* s : chosen) {
      out += "\n\n## ";
      out += s->name;
      out += "\n\n";
      out += text::trim(s->content);
    }
  } else {
    out += "Automatically match the most suitable skill based on content:\n\n<available_skills>";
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

}  // namespace config::skills
