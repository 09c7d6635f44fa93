#include "config/store/prompt.hpp"

#include <gtest/gtest.h>

#include "base/fs_util.hpp"
#include "config/store/ai_presets.hpp"
#include "store_fixture.hpp"

using config::get_personal_preference;
using config::select_voice_input_skills_by_name;

namespace {

using config::build_complete_prompt_v3;
using config::skills::SkillEntry;
using config::skills::SkillScope;
using config::skills::SkillSource;

const SkillScope kInput = SkillScope::VoiceInput;
const SkillScope kAssistant = SkillScope::VoiceAssistant;

SkillEntry skill(std::string name, SkillScope scope, bool enabled, std::string content = "Do it.") {
  return SkillEntry{std::move(name), "d", std::move(content), scope, enabled, SkillSource::Builtin};
}

TEST(PromptAssembly, VoiceInputShape) {
  EXPECT_EQ(build_complete_prompt_v3("Base  \n", std::nullopt, {}, " \n", "memory", kInput), "Base  \n");

  std::string p = build_complete_prompt_v3("Base  \n", std::nullopt, {}, "# Terms\n- Plinva\nk8s -> Kubernetes", "", kInput);
  ASSERT_TRUE(p.starts_with("Base\n\n# User Dictionary\n\nUse the user dictionary only to correct clear ASR")) << p;
  EXPECT_TRUE(p.ends_with("punctuation.\n\n- Plinva\n- k8s -> Kubernetes")) << p;
  std::string intro = p.substr(std::string("Base\n\n# User Dictionary\n\n").size());
  intro = intro.substr(0, intro.find("\n\n- Plinva"));
  EXPECT_EQ(intro.size(), 1304u);
  EXPECT_EQ(std::count(intro.begin(), intro.end(), '\n'), 11);

  std::string empty_base = build_complete_prompt_v3("", std::nullopt, {}, "Plinva", "", kInput);
  EXPECT_TRUE(empty_base.starts_with("# User Dictionary\n\n"));

  std::vector<SkillEntry> skills = {skill("Light Cleanup", kInput, true)};
  std::string full = build_complete_prompt_v3("Base", std::string("  Short answers.  "), skills, "Plinva", "", kInput);
  auto dict = full.find("# User Dictionary");
  auto sk = full.find("# Skills");
  auto pref = full.find("# Personal Preferences");
  ASSERT_TRUE(dict != std::string::npos && sk != std::string::npos && pref != std::string::npos) << full;
  EXPECT_LT(dict, sk);
  EXPECT_LT(sk, pref);
  EXPECT_TRUE(full.ends_with("expand the output.\n\nShort answers.")) << full;
  std::string pref_intro = full.substr(pref + std::string("# Personal Preferences\n\n").size());
  pref_intro = pref_intro.substr(0, pref_intro.find("\n\n"));
  EXPECT_EQ(pref_intro.size(), 435u);

  EXPECT_EQ(build_complete_prompt_v3("Base", std::string(" \n "), {}, "", "", kInput), "Base");
}

TEST(PromptAssembly, VoiceAssistantShape) {
  std::string p = build_complete_prompt_v3("Base\n", std::string("ignored"), {skill("Reply", kAssistant, true)},
                                           " Plinva \n", "\nI like tea.\n", kAssistant);
  EXPECT_TRUE(p.starts_with(
      "Base\n\n# User Dictionary\nCorrect proper nouns to their standard forms when ASR output contains "
      "similar-sounding errors:\nPlinva\n\n# Personal Memory\nI like tea.\n\n# Skills"))
      << p;
  EXPECT_EQ(p.find("ignored"), std::string::npos);
  EXPECT_EQ(config::build_prompt_with_dictionary_md("", "x"),
            "\n\n# User Dictionary\nCorrect proper nouns to their standard forms when ASR output contains "
            "similar-sounding errors:\nx");
  EXPECT_EQ(config::build_prompt_with_memory_md("P", "  "), "P");
}

TEST(PromptAssembly, OrganizeLevelSkillSelection) {
  std::vector<SkillEntry> skills = {skill("Light Cleanup", kAssistant, true), skill("Deep Cleanup", kInput, false),
                                    skill("Light Cleanup", kInput, true)};
  auto strong = select_voice_input_skills_by_name(skills, {"Deep Cleanup"});
  ASSERT_EQ(strong.size(), 1u);
  EXPECT_TRUE(strong[0].enabled);
  EXPECT_NE(build_complete_prompt_v3("B", std::nullopt, strong, "", "", kInput).find("Deep Cleanup"), std::string::npos);
  auto light = select_voice_input_skills_by_name(skills, {"Light Cleanup"});
  ASSERT_EQ(light.size(), 1u);
  EXPECT_EQ(light[0].scope, kInput);
  EXPECT_TRUE(select_voice_input_skills_by_name(skills, {}).empty());
}

TEST_F(StoreTest, PersonalPreferenceIsTheTrimmedStyleMemory) {
  std::filesystem::remove_all(dir_ / "memory");
  EXPECT_EQ(get_personal_preference(), std::nullopt);
  ASSERT_TRUE(fs_util::write_private_file(dir_ / "memory" / "style.md", "\n  Formal tone.\n"));
  EXPECT_EQ(get_personal_preference(), "Formal tone.");
  std::filesystem::remove(dir_ / "memory" / "style.md");
  std::filesystem::create_directory(dir_ / "memory" / "style.md");
  EXPECT_EQ(get_personal_preference(), std::nullopt);
}

// The preference switch of the Dictionary page decides whether the
// correction gets the style memory; it is on unless the user turned it off.
TEST_F(StoreTest, ThePreferenceSwitchDecidesWhetherTheCorrectionGetsIt) {
  ASSERT_TRUE(fs_util::write_private_file(dir_ / "memory" / "style.md", "Always use British spelling."));
  config::AppConfig c = config::default_config();
  for (auto [enabled, expected] : {std::pair<std::optional<bool>, bool>{std::nullopt, true}, {true, true}, {false, false}}) {
    c.ai->personal_preference_enabled = enabled;
    EXPECT_EQ(config::personal_preference_for(c).has_value(), expected) << enabled.value_or(true);
  }
  c.ai.reset();
  EXPECT_EQ(config::personal_preference_for(c), "Always use British spelling.");
}

}  // namespace
