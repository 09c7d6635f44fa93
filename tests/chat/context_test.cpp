#include "chat/context.hpp"

#include <gtest/gtest.h>

#include "config/dir.hpp"
#include "support/mounted_keys.hpp"
#include "support/temp_dir.hpp"

namespace {

using chat::context::build;
using config::skills::SkillEntry;
using config::skills::SkillScope;
using config::skills::SkillSource;

std::chrono::system_clock::time_point local_time(int hour, int minute) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 19;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(ChatPrompt, TheStablePieceHoldsTheFixedSectionsAndOnlyQualifyingSkills) {
  test_support::TempDir dir;
  const std::vector<SkillEntry> skills = {
      {"notes", "Take notes", "Write them down", SkillScope::VoiceAssistant, true, SkillSource::Builtin},
      {"mine", "My skill", "ignored body", SkillScope::VoiceAssistant, true, SkillSource::User},
      {"off", "Disabled", "", SkillScope::VoiceAssistant, false, SkillSource::User},
      {"polish", "Voice input only", "", SkillScope::VoiceInput, true, SkillSource::Builtin},
  };
  auto parts = build(dir.path(), skills, local_time(10, 30));
  const std::string& s = parts.stable_prompt;
  EXPECT_TRUE(s.starts_with("# Identity\n\nYou are Plinva's desktop AI assistant."));
  EXPECT_NE(s.find("Logs are in the logs/ subdirectory of the config directory.\n\nWhen the user reports"),
            std::string::npos);
  EXPECT_LT(s.find("# Tools"), s.find("# Tool-call style"));
  EXPECT_LT(s.find("# Safety"), s.find("# Skills"));
  EXPECT_NE(s.find("  <skill>\n    <name>notes</name>\n    <description>Take notes</description>\n    "
                   "<location>builtin://notes</location>\n    <content>\nWrite them down\n    </content>\n  </skill>\n"),
            std::string::npos);
  EXPECT_NE(s.find("<location>skills/voice_assistant/mine/SKILL.md</location>\n  </skill>\n</available_skills>"),
            std::string::npos);
  EXPECT_EQ(s.find("ignored body"), std::string::npos) << "a user skill's entry has no content";
  EXPECT_EQ(s.find("<name>off</name>"), std::string::npos);
  EXPECT_EQ(s.find("<name>polish</name>"), std::string::npos);
  EXPECT_TRUE(s.ends_with("</available_skills>"));

  auto without = build(dir.path(), {}, local_time(10, 30));
  EXPECT_EQ(without.stable_prompt.find("<available_skills>"), std::string::npos);
  EXPECT_TRUE(without.stable_prompt.ends_with("do not guess skill paths."));
}

TEST(ChatPrompt, TheDynamicPieceChangesWithTheHourAndNamesTheWorkspace) {
  test_support::TempDir dir;
  auto early = build(dir.path(), {}, local_time(10, 5));
  auto late = build(dir.path(), {}, local_time(10, 59));
  auto next = build(dir.path(), {}, local_time(11, 0));
  EXPECT_EQ(early.dynamic_prompt, late.dynamic_prompt);
  EXPECT_NE(late.dynamic_prompt, next.dynamic_prompt);
  EXPECT_TRUE(early.dynamic_prompt.starts_with("# Memory\n\n"));
  EXPECT_NE(early.dynamic_prompt.find("# Current time\n\n2026-12-19 10:00"), std::string::npos);
  EXPECT_TRUE(early.dynamic_prompt.ends_with("# Workspace\n\nConfig directory (your main workspace): " +
                                             dir.path().string()));
  EXPECT_EQ(early.joined(), early.stable_prompt + "\n\n" + early.dynamic_prompt);
}

// The skills index lists a user skill as a tool would read its SKILL.md:
// one that is another name (a hard link) of a file in ~/.ssh, or a skill
// folder that is ~/.ssh mounted there, is left out with its description.
TEST(ChatPrompt, ASkillThatIsAKeyFileByAnotherNameIsLeftOut) {
  const auto root = *config::get_config_dir();
  const test_support::KeyNamedSkills skills(root);
  const std::string prompt = build(root).stable_prompt;
  EXPECT_NE(prompt.find("<description>Plain-skill-description</description>"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find(test_support::KeyNamedSkills::kSecret), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("<name>Linked</name>"), std::string::npos);
  if (skills.mounted()) EXPECT_EQ(prompt.find("<name>Mounted</name>"), std::string::npos);
}

}  // namespace
