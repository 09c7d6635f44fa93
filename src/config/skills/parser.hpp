#pragma once
// SKILL.md files: a YAML header with `name` and `description`, then the
// instructions.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace config::skills::parser {

struct SkillMeta {
  std::string name;
  std::string description;
};

struct ParsedSkill {
  SkillMeta meta;
  std::string body;  // after the header, leading line feeds removed
};

// Errors: "Missing YAML frontmatter ..." for a text without a closed header,
// "Failed to parse YAML frontmatter: {}" with the header reader's text.
Result<ParsedSkill> parse_skill_file(std::string_view text);

// The file text parse_skill_file reads back to the same meta and body.
std::string serialize_skill_file(const SkillMeta& meta, std::string_view body);

}  // namespace config::skills::parser
