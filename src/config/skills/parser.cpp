#include "config/skills/parser.hpp"

#include <array>

#include "config/yaml_record.hpp"

namespace config::skills::parser {

namespace {

constexpr std::array<yaml_record::Field, 2> kSkillMetaFields = {{
    {"name", true, false},
    {"description", true, false},
}};

}  // namespace

Result<ParsedSkill> parse_skill_file(std::string_view text) {
  auto split = yaml_record::split_front_matter(text);
  if (!split) return fail("Missing YAML frontmatter: the file must start with a --- header holding name and description");
  auto fields = yaml_record::read_text_fields(split->yaml, "SkillMeta", kSkillMetaFields);
  if (!fields) return fail("Failed to parse YAML frontmatter: " + fields.error());
  return ParsedSkill{{std::move(*(*fields)[0]), std::move(*(*fields)[1])}, std::string(split->body)};
}

std::string serialize_skill_file(const SkillMeta& meta, std::string_view body) {
  std::string out = "---\nname: ";
  out += yaml_record::quote(meta.name);
  out += "\ndescription: ";
  out += yaml_record::quote(meta.description);
  out += "\n---\n\n";
  out += body;
  return out;
}

}  // namespace config::skills::parser
