// The correction options of a member speech session: when they apply, the
// organize level, the dictionary and preference from the memory folder, and
// their JSON form.
#include "ai/member_correction.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/dir.hpp"
#include "config/store/ai_presets.hpp"

namespace {

using ai::member_correction::build_member_correction_session_options;
using ai::member_correction::to_json_text;

void write_memory_file(const std::string& name, const std::string& content) {
  auto dir = config::get_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  std::filesystem::create_directories(*dir / "memory");
  std::ofstream(*dir / "memory" / name, std::ios::trunc) << content;
}

// Member recognition and member correction, with a membership that allows it.
config::AppConfig member_config() {
  config::AppConfig c = config::default_config();
  c.asr.provider = "plinva_member";
  c.ai->correction->provider = "plinva_member";
  c.ai->correction->enabled = true;
  c.auth.emplace();
  c.auth->membership.emplace();
  c.auth->membership->tier = "pro";
  return c;
}

TEST(MemberCorrectionOptions, OnlyForMemberRecognitionAndCorrectionOfVoiceInput) {
  write_memory_file("dictionary.md", "");
  write_memory_file("style.md", "");
  EXPECT_TRUE(build_member_correction_session_options(member_config(), {}, "keyboard_presshold"));
  EXPECT_FALSE(build_member_correction_session_options(member_config(), {}, "keyboard_toggle_assistant"));
  auto other = member_config();
  other.ai->correction->provider = "openai";
  EXPECT_FALSE(build_member_correction_session_options(other, {}, "keyboard_presshold"));
  auto off = member_config();
  off.ai->correction->enabled = false;
  EXPECT_FALSE(build_member_correction_session_options(off, {}, "keyboard_presshold"));

  auto bare = build_member_correction_session_options(member_config(), {}, "keyboard_presshold");
  EXPECT_EQ(to_json_text(*bare), R"({"enabled":true,"voice_input_revision":"1.4","organize_level":"light"})");
}

TEST(MemberCorrectionOptions, LevelDictionaryAndPreference) {
  write_memory_file("dictionary.md", "Zebrafoo\nqwen -> Qwen\n");
  write_memory_file("style.md", "  Short sentences.  \n");
  struct Case {
    std::optional<std::string> level;
    std::string name;
  } cases[] = {{"raw", "raw"}, {"strong", "strong"}, {"Strong", "light"}, {std::nullopt, "light"}};
  for (const auto& c : cases) {
    auto config = member_config();
    config.voice_input_organize_level = c.level;
    auto options = build_member_correction_session_options(config, {}, "mouse_toggle");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->organize_level, c.name);
    EXPECT_EQ(options->personal_preference, "Short sentences.");
    ASSERT_TRUE(options->dictionary);
    EXPECT_NE(options->dictionary->find("- Zebrafoo"), std::string::npos);
    EXPECT_FALSE(options->personal_memory);
    EXPECT_FALSE(options->skills);
  }
  write_memory_file("dictionary.md", "");
  write_memory_file("style.md", "");
}

}  // namespace
