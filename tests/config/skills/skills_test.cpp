// Skill names, the built-in table and what reaches a prompt.
#include "config/skills/skills.hpp"

#include <gtest/gtest.h>

#include "config/skills/builtin.hpp"
#include "config/skills/parser.hpp"

namespace {

using namespace config::skills;

TEST(SkillNames, RulesInTheirOrder) {
  struct Case {
    std::string name, error;
  } cases[] = {
      {"", "Skill name cannot be empty"},
      {"  ", "Skill name cannot be only whitespace"},
      {" a", "Skill name cannot start or end with whitespace"},
      {"a\u3000", "Skill name cannot start or end with whitespace"},
      {"..", "Skill name cannot be '.' or '..'"},
      {".hidden", "Skill name cannot start with '.'"},
      {"name.", "Skill name cannot end with '.' or ' '"},
      {"a\tb", "Skill name cannot contain control characters"},
      {"a/b", "Skill name cannot contain '/'"},
      {"a\\b", "Skill name cannot contain '\\'"},
      {"what?", "Skill name cannot contain '?'"},
      {"CON", "'CON' is a reserved name"},
      {"lpt1.txt", "'lpt1.txt' is a reserved name"},
      {std::string(201, 'x'), "Skill name too long (201 bytes, max 200)"},
  };
  for (const auto& c : cases) {
    auto valid = validate_skill_name(c.name);
    ASSERT_FALSE(valid) << c.name;
    EXPECT_EQ(valid.error(), c.error) << c.name;
  }
  for (const std::string& ok : std::vector<std::string>{"Meeting notes", "翻译", "console", std::string(200, 'x')}) {
    EXPECT_TRUE(validate_skill_name(ok)) << ok;
  }
}

TEST(OrganizeLevels, ReadFromTheSetting) {
  EXPECT_EQ(OrganizeLevel::from_config_str(std::string("raw")), OrganizeLevel::Raw);
  EXPECT_EQ(OrganizeLevel::from_config_str(std::string("strong")), OrganizeLevel::Strong);
  EXPECT_EQ(OrganizeLevel::from_config_str(std::string("Strong")), OrganizeLevel::Light);
  EXPECT_EQ(OrganizeLevel::from_config_str(std::nullopt).as_str(), "light");
  EXPECT_EQ(OrganizeLevel(OrganizeLevel::Strong).skill_name(), "Deep Cleanup");
  EXPECT_EQ(OrganizeLevel(OrganizeLevel::Light).skill_name(), "Light Cleanup");
  EXPECT_EQ(OrganizeLevel(OrganizeLevel::Raw).skill_name(), std::nullopt);
}

TEST(BuiltinSkills, TableHoldsTheHiddenSkillsInBothScopes) {
  auto skills = builtin::builtin_skills();
  ASSERT_GE(skills.size(), 4u);
  for (const auto& s : skills) {
    EXPECT_EQ(s.source, SkillSource::Builtin);
    EXPECT_FALSE(s.content.empty()) << s.name;
    EXPECT_FALSE(s.description.empty()) << s.name;
  }
  EXPECT_TRUE(builtin::is_builtin_skill("Light Cleanup", SkillScope::VoiceInput));
  EXPECT_TRUE(builtin::is_builtin_skill("Deep Cleanup", SkillScope::VoiceInput));
  EXPECT_TRUE(builtin::is_builtin_skill("AI Draft", SkillScope::VoiceAssistant));
  EXPECT_FALSE(builtin::is_builtin_skill("Light Cleanup", SkillScope::VoiceAssistant));
  EXPECT_TRUE(builtin::is_hidden_builtin("quenlark-troubleshooting"));
  EXPECT_FALSE(builtin::is_hidden_builtin("light cleanup"));
}

SkillEntry skill(std::string name, SkillScope scope, bool enabled, std::string content) {
  return SkillEntry{std::move(name), "d", std::move(content), scope, enabled, SkillSource::User};
}

TEST(SkillPrompts, OnlyEnabledSkillsWithContentOfTheScope) {
  std::vector<SkillEntry> skills = {
      skill("Zeta", SkillScope::VoiceInput, true, "Z rules"),
      skill("Alpha", SkillScope::VoiceInput, true, " A rules \n"),
      skill("Off", SkillScope::VoiceInput, false, "x"),
      skill("Blank", SkillScope::VoiceInput, true, " \n\t"),
      skill("Helper", SkillScope::VoiceAssistant, true, "help"),
  };
  EXPECT_EQ(build_prompt_with_skills("Base", skills, SkillScope::VoiceInput),
            "Base\n\n# Skills\n\nOnly apply the enabled processing below; do not perform any extra action:\n\n"
            "## Alpha\n\nA rules\n\n## Zeta\n\nZ rules");
  EXPECT_EQ(build_voice_input_member_skills_payload(skills), "## Alpha\n\nA rules\n\n## Zeta\n\nZ rules");
  EXPECT_EQ(build_voice_input_member_skills_payload({skill("Blank", SkillScope::VoiceInput, true, "  ")}), "");
  std::string assistant = build_prompt_with_skills("Base", skills, SkillScope::VoiceAssistant);
  EXPECT_NE(assistant.find("<name>Helper</name>"), std::string::npos);
  EXPECT_EQ(assistant.find("Alpha"), std::string::npos);
  EXPECT_EQ(build_prompt_with_skills("Base", {}, SkillScope::VoiceAssistant), "Base");
}

TEST(SkillFiles, HeaderErrorsAndRoundTrip) {
  using parser::parse_skill_file;
  struct Case {
    std::string text, error;
  } cases[] = {
      {"---\nname: a\n---\nBody", "Failed to parse YAML frontmatter: missing field `description`"},
      {"---\n---\nBody", "Failed to parse YAML frontmatter: missing field `name`"},
      {"---\ndescription: d\n---\nBody", "Failed to parse YAML frontmatter: missing field `name`"},
      {"---\nname: a\nname: b\ndescription: d\n---\n", "Failed to parse YAML frontmatter: duplicate field `name` at line 2 column 1"},
      {"---\n- a\n---\n", "Failed to parse YAML frontmatter: invalid type: sequence, expected struct SkillMeta"},
      {"---\nname: [a\n---\n", "Failed to parse YAML frontmatter: "},
      {"No header", "Missing YAML frontmatter"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_skill_file(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << parsed.error();
  }
  auto extra = parse_skill_file("---\nname: demo\ndescription: Does things\nversion: 2\nmeta: {a: [1]}\n---\n\n# Demo\n");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->meta.name, "demo");
  EXPECT_EQ(extra->body, "# Demo\n");

  std::string text = parser::serialize_skill_file({"名字: \"x\"", "line one\nline two"}, "Body\n");
  auto back = parse_skill_file(text);
  ASSERT_TRUE(back) << back.error() << "\n" << text;
  EXPECT_EQ(back->meta.name, "名字: \"x\"");
  EXPECT_EQ(back->meta.description, "line one\nline two");
  EXPECT_EQ(back->body, "Body\n");
}

}  // namespace
