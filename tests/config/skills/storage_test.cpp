// User skills and skills-state.json on disk.
#include "config/skills/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/json_input.hpp"
#include "config/dir.hpp"
#include "config/skills/builtin.hpp"
#include "config/skills/migration.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace config::skills;

class SkillStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(*config::get_config_dir());
    dir_ = *config::get_config_dir();
  }

  void put(const std::string& relative, const std::string& text) {
    std::filesystem::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative) << text;
  }

  static SkillEntry assistant(std::string name, bool enabled = true) {
    return {std::move(name), "When to use it", "Do the thing.", SkillScope::VoiceAssistant, enabled, SkillSource::User};
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& s : storage::load_all_skills()) out.push_back(s.name);
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(SkillStorageTest, BuiltinsFirstThenUserSkillsByCreationTime) {
  put("skills/voice_assistant/Late/SKILL.md", "---\nname: Late\ndescription: d\n---\nL");
  put("skills/voice_assistant/Early/SKILL.md", "---\nname: Early\ndescription: d\n---\nE");
  put("skills/voice_assistant/Stateless/SKILL.md", "---\nname: Stateless\ndescription: d\n---\nS");
  put("skills/voice_assistant/Broken/SKILL.md", "no header");
  put("skills/voice_assistant/.archive/SKILL.md", "---\nname: x\ndescription: d\n---\nX");
  put("skills/skills-state.json",
      R"({"voice_assistant/Late":{"enabled":true,"created_at":200},"voice_assistant/Early":{"enabled":false,"created_at":100},)"
      R"("voice_input/Light Cleanup":{"enabled":false,"created_at":1},"voice_assistant/AI Draft":{"enabled":false}})");
  auto skills = storage::load_all_skills();
  auto builtins = builtin::builtin_skills();
  ASSERT_EQ(skills.size(), builtins.size() + 3);
  for (std::size_t i = 0; i < builtins.size(); ++i) {
    EXPECT_EQ(skills[i].name, builtins[i].name);
    // Hidden built-in skills stay enabled whatever the state file says.
    EXPECT_TRUE(skills[i].enabled) << skills[i].name;
  }
  std::vector<std::string> user;
  for (std::size_t i = builtins.size(); i < skills.size(); ++i) user.push_back(skills[i].name);
  EXPECT_EQ(user, (std::vector<std::string>{"Stateless", "Early", "Late"}));
  EXPECT_FALSE(skills[builtins.size() + 1].enabled);
  EXPECT_TRUE(skills.back().enabled);
  EXPECT_EQ(skills.back().content, "L");
}

TEST_F(SkillStorageTest, SaveCreatesRenamesAndRefusesWhatItMust) {
  EXPECT_EQ(storage::save_skill({"Mine", "d", "c", SkillScope::VoiceInput, true, SkillSource::User}, std::nullopt).error(),
            "直接说不支持自定义技能");
  EXPECT_EQ(storage::save_skill({"Deep Cleanup", "d", "c", SkillScope::VoiceInput, true, SkillSource::User}, std::nullopt)
                .error(),
            "「Deep Cleanup」是内置技能名称，不能使用");
  EXPECT_EQ(storage::save_skill(assistant("AI Draft"), std::nullopt).error(), "「AI Draft」是内置技能名称，不能使用");
  EXPECT_EQ(storage::save_skill(assistant("a/b"), std::nullopt).error(), "Skill name cannot contain '/'");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "skills"));

  ASSERT_TRUE(storage::save_skill(assistant("Summarise"), std::nullopt));
  auto file = dir_ / "skills/voice_assistant/Summarise/SKILL.md";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(storage::save_skill(assistant("Summarise"), std::nullopt).error(), "Skill 'Summarise' already exists in this scope");
  ASSERT_TRUE(storage::save_skill(assistant("Summarise", false), std::string("Summarise")));
  auto states = storage::load_skill_states();
  ASSERT_TRUE(states);
  auto created = states->at("voice_assistant/Summarise").created_at;
  EXPECT_GT(created, 0);
  EXPECT_FALSE(states->at("voice_assistant/Summarise").enabled);

  ASSERT_TRUE(storage::save_skill(assistant("Other"), std::nullopt));
  EXPECT_EQ(storage::save_skill(assistant("Other"), std::string("Summarise")).error(),
            "Cannot rename: skill 'Other' already exists");
  EXPECT_EQ(storage::save_skill(assistant("Renamed"), std::string("a/../../escape")).error(),
            "Skill name cannot contain '/'");
  ASSERT_TRUE(storage::save_skill(assistant("Renamed"), std::string("Summarise")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "skills/voice_assistant/Summarise"));
  states = storage::load_skill_states();
  EXPECT_FALSE(states->contains("voice_assistant/Summarise"));
  EXPECT_EQ(states->at("voice_assistant/Renamed").created_at, created);
  auto loaded = storage::load_all_skills();
  auto renamed = std::find_if(loaded.begin(), loaded.end(), [](const SkillEntry& s) { return s.name == "Renamed"; });
  ASSERT_NE(renamed, loaded.end());
  EXPECT_EQ(renamed->content, "Do the thing.");
  EXPECT_EQ(renamed->description, "When to use it");
}

TEST_F(SkillStorageTest, DeleteAndToggle) {
  ASSERT_TRUE(storage::save_skill(assistant("Temp"), std::nullopt));
  EXPECT_EQ(storage::delete_skill("AI Draft", SkillScope::VoiceAssistant).error(), "「AI Draft」是内置技能，不能删除");
  EXPECT_EQ(storage::delete_skill("..", SkillScope::VoiceAssistant).error(), "Skill name cannot be '.' or '..'");
  ASSERT_TRUE(storage::delete_skill("Temp", SkillScope::VoiceAssistant));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "skills/voice_assistant/Temp"));
  EXPECT_FALSE(storage::load_skill_states()->contains("voice_assistant/Temp"));
  EXPECT_TRUE(storage::delete_skill("Temp", SkillScope::VoiceAssistant));

  EXPECT_EQ(storage::toggle_skill_state("Deep Cleanup", SkillScope::VoiceAssistant, false).error(),
            "「Deep Cleanup」是默认技能，不能切换状态");
  ASSERT_TRUE(storage::toggle_skill_state("Nobody", SkillScope::VoiceInput, true));
  EXPECT_TRUE(storage::load_skill_states()->at("voice_input/Nobody").enabled);

  put("skills/skills-state.json", "{broken");
  // A broken state file loses no skill: every one is still listed.
  EXPECT_EQ(storage::load_all_skills().size(), builtin::builtin_skills().size());
}

std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("skills-state.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

TEST_F(SkillStorageTest, AStateFileThatCannotBeReadIsKeptAsideAndRebuiltFromTheSkillsOnDisk) {
  struct Case {
    const char* name;
    std::string contents;
  };
  const Case cases[] = {
      {"malformed", "{broken"},
      {"past the read cap", std::string(json_input::kMemoryFile.max_bytes + 1, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(storage::save_skill(assistant("Kept", true), std::nullopt));
    ASSERT_TRUE(storage::save_skill(assistant("Other", true), std::nullopt));
    put("skills/skills-state.json", c.contents);

    ASSERT_TRUE(storage::toggle_skill_state("Kept", SkillScope::VoiceAssistant, true));
    auto states = storage::load_skill_states();
    ASSERT_TRUE(states) << states.error();
    EXPECT_TRUE(states->at("voice_assistant/Kept").enabled);
    // The other skill is back, disabled as a new one.
    ASSERT_TRUE(states->contains("voice_assistant/Other"));
    EXPECT_FALSE(states->at("voice_assistant/Other").enabled);
    EXPECT_GT(states->at("voice_assistant/Other").created_at, 0);
    auto aside = kept_aside(dir_ / "skills");
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.contents);
    // And further changes work.
    ASSERT_TRUE(storage::save_skill(assistant("Third", true), std::nullopt));
  }
}

TEST_F(SkillStorageTest, ToggleRefusesNamesThatAreNoSkillName) {
  const std::string names[] = {std::string(9u << 20, 'n'), std::string(kMaxSkillNameBytes + 1, 'n'), "a/b", ".."};
  for (const auto& name : names) {
    SCOPED_TRACE(name.substr(0, 20));
    EXPECT_FALSE(storage::toggle_skill_state(name, SkillScope::VoiceAssistant, true));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "skills/skills-state.json"));
  ASSERT_TRUE(storage::toggle_skill_state(std::string(kMaxSkillNameBytes, 'n'), SkillScope::VoiceAssistant, true));
}

TEST_F(SkillStorageTest, ConcurrentChangesLoseNoUpdate) {
  constexpr int kSkills = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kSkills; ++i) {
    threads.emplace_back([this, i] {
      EXPECT_TRUE(storage::save_skill(assistant("Saved " + std::to_string(i), false), std::nullopt));
    });
    threads.emplace_back([i] {
      for (bool on : {true, false, true}) {
        EXPECT_TRUE(storage::toggle_skill_state("Toggled " + std::to_string(i), SkillScope::VoiceAssistant, on));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto states = storage::load_skill_states();
  ASSERT_TRUE(states) << states.error();
  for (int i = 0; i < kSkills; ++i) {
    EXPECT_TRUE(states->contains("voice_assistant/Saved " + std::to_string(i))) << i;
    ASSERT_TRUE(states->contains("voice_assistant/Toggled " + std::to_string(i))) << i;
    EXPECT_TRUE(states->at("voice_assistant/Toggled " + std::to_string(i)).enabled) << i;
  }
}

TEST_F(SkillStorageTest, LinksPlantedInTheStoreAreNeitherFollowedNorWrittenThrough) {
  test_support::TempDir outside;
  const std::string skill = "---\nname: Outside\ndescription: d\n---\nsecret body";
  std::filesystem::create_directories(outside / "Outside");
  std::ofstream(outside / "Outside" / "SKILL.md") << skill;
  std::filesystem::create_directories(dir_ / "skills/voice_assistant");
  // A skill folder that is a link, and one whose file is a link.
  std::filesystem::create_directory_symlink(outside / "Outside", dir_ / "skills/voice_assistant/Outside");
  std::filesystem::create_directories(dir_ / "skills/voice_assistant/Inner");
  std::filesystem::create_symlink(outside / "Outside" / "SKILL.md", dir_ / "skills/voice_assistant/Inner/SKILL.md");
  for (const auto& s : storage::load_all_skills()) EXPECT_NE(s.content, "secret body") << s.name;

  // Saved: the link is replaced by the skill's own file, never written through.
  ASSERT_TRUE(storage::save_skill(assistant("Inner"), std::string("Inner")));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "skills/voice_assistant/Inner/SKILL.md"));
  std::ifstream in(outside / "Outside" / "SKILL.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), skill);

  // A linked scope folder: nothing is written or removed through it.
  std::filesystem::remove_all(dir_ / "skills/voice_assistant");
  std::filesystem::create_directory_symlink(outside.path(), dir_ / "skills/voice_assistant");
  EXPECT_FALSE(storage::save_skill(assistant("New"), std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(outside / "New"));
  EXPECT_FALSE(storage::delete_skill("Outside", SkillScope::VoiceAssistant));
  EXPECT_TRUE(std::filesystem::exists(outside / "Outside" / "SKILL.md"));
}

TEST_F(SkillStorageTest, MigrationMovesSingleFilesIntoFolders) {
  put("skills/voice_assistant/Flat.md", "---\nname: Flat\ndescription: d\n---\nF");
  put("skills/voice_assistant/Kept.md", "old");
  put("skills/voice_assistant/Kept/SKILL.md", "---\nname: Kept\ndescription: d\n---\nK");
  migration::run_startup_migration();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "skills/voice_assistant/Flat/SKILL.md"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "skills/voice_assistant/Flat.md"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "skills/voice_assistant/Kept.md"));
  auto all = names();
  EXPECT_NE(std::find(all.begin(), all.end(), "Flat"), all.end());
}

}  // namespace
