#include "agent/path_utils.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pu = agent::path_utils;
using Kind = pu::PathError::Kind;

class PathUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    saved_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home.string().c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  fs::path data = fs::path("/data/Plinva");
  fs::path home = fs::path("/home/u");
  std::optional<std::string> saved_home_;
};

std::string describe(const std::expected<pu::ResolvedPath, pu::PathError>& r) {
  if (!r) return "error: " + r.error().display();
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, pu::resolved::Memory>) return "memory " + v.path.string();
        else if constexpr (std::is_same_v<T, pu::resolved::Skills>) return "skills " + v.path.string();
        else if constexpr (std::is_same_v<T, pu::resolved::Host>) return "host " + v.path.string();
        else if constexpr (std::is_same_v<T, pu::resolved::Url>) return "url " + v.url;
        else if constexpr (std::is_same_v<T, pu::resolved::Builtin>) return "builtin " + v.name;
        else if constexpr (std::is_same_v<T, pu::resolved::Screenshot>) return "screenshot";
        else if constexpr (std::is_same_v<T, pu::resolved::Config>) return "config";
        else if constexpr (std::is_same_v<T, pu::resolved::Notification>) return "notification";
        else if constexpr (std::is_same_v<T, pu::resolved::Browser>) return "browser";
        else if constexpr (std::is_same_v<T, pu::resolved::Devices>) return "devices";
        else return "status";
      },
      *r);
}

TEST_F(PathUtils, ResolvesPathsForReadingAndWriting) {
  struct Case {
    const char* path;
    const char* reading;
    const char* writing;
  };
  const Case cases[] = {
      {"  memory/notes/plan.md ", "memory /data/Plinva/memory/notes/plan.md", "memory /data/Plinva/memory/notes/plan.md"},
      {"Memory/notes.md", "host /home/u/Memory/notes.md", "host /home/u/Memory/notes.md"},
      {"SCREENSHOT", "screenshot", "error: Cannot write to read-only path: Cannot write to screenshot"},
      {"skills/voice_input/x/SKILL.md", "skills /data/Plinva/skills/voice_input/x/SKILL.md",
       "error: Cannot write to read-only path: Only skills/voice_assistant/* is writable for the agent: "
       "/data/Plinva/skills/voice_input/x/SKILL.md"},
      {"skills/voice_assistant/x/SKILL.md", "skills /data/Plinva/skills/voice_assistant/x/SKILL.md",
       "skills /data/Plinva/skills/voice_assistant/x/SKILL.md"},
      {"builtin://", "error: Unknown path: builtin:// scheme requires a skill name",
       "error: Cannot write to read-only path: builtin:// is read-only"},
      {"builtin:// Light Cleanup ", "builtin Light Cleanup", "error: Cannot write to read-only path: builtin:// is read-only"},
      {"builtin://a/b", "error: Path traversal not allowed: builtin:// skill name must not contain path separators: a/b",
       "error: Cannot write to read-only path: builtin:// is read-only"},
      {"notification", "error: Unknown path: notification is write-only", "notification"},
      {"config", "config", "config"},
      {"status", "status", "error: Cannot write to read-only path: status is read-only"},
      {"Browser", "browser", "error: Cannot write to read-only path: browser is read-only"},
      {"devices", "devices", "error: Cannot write to read-only path: devices is read-only"},
      {"HTTPS://x.org/A", "url HTTPS://x.org/A", "error: Cannot write to read-only path: Cannot write to URLs"},
      {"~", "host /home/u", "host /home/u"},
      {"~/Desktop/a.txt", "host /home/u/Desktop/a.txt", "host /home/u/Desktop/a.txt"},
      {"Documents/b.txt", "host /home/u/Documents/b.txt", "host /home/u/Documents/b.txt"},
      {"../x", "error: Path traversal not allowed: Path traversal (..) not allowed",
       "error: Path traversal not allowed: Path traversal (..) not allowed"},
      {"memory/notes..md", "error: Path traversal not allowed: Path traversal (..) not allowed",
       "error: Path traversal not allowed: Path traversal (..) not allowed"},
      {"/data/Plinva/memory/user.md", "memory /data/Plinva/memory/user.md", "memory /data/Plinva/memory/user.md"},
      {"memoryfoo/bar", "memory /data/Plinva/memory/foo/bar", "memory /data/Plinva/memory/foo/bar"},
      {"/etc/hosts", "host /etc/hosts", "host /etc/hosts"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(pu::resolve_path(c.path, data, false)), c.reading) << c.path;
    EXPECT_EQ(describe(pu::resolve_path(c.path, data, true)), c.writing) << c.path;
  }
  EXPECT_EQ(describe(pu::resolve_path(std::string("a\0b", 3), data, false)),
            "error: Path traversal not allowed: Path contains null byte");
}

TEST_F(PathUtils, WithoutAHomeRelativePathsAreUnresolved) {
  ::unsetenv("HOME");
  EXPECT_EQ(describe(pu::resolve_path("notes.txt", data, false)), "error: Unknown path: home dir unavailable");
  EXPECT_EQ(describe(pu::resolve_path("memory/a.md", data, false)), "memory /data/Plinva/memory/a.md");
}

TEST_F(PathUtils, TellsSystemFilesOfTheMemoryTree) {
  EXPECT_TRUE(pu::is_memory_system_path(data / "memory/.system/x.md", data));
  EXPECT_TRUE(pu::is_memory_system_path(data / "memory/knowledge/assets/a.png", data));
  EXPECT_FALSE(pu::is_memory_system_path(data / "memory/knowledge/About Me.md", data));
  EXPECT_FALSE(pu::is_memory_system_path("/elsewhere/.hidden", data));
}

TEST(TranscriptReferencesHostFile, ReadsChineseWordsAndWholeEnglishWords) {
  EXPECT_TRUE(pu::transcript_references_host_file("把桌面上的截图发给我"));
  EXPECT_TRUE(pu::transcript_references_host_file("open the Downloads folder"));
  EXPECT_FALSE(pu::transcript_references_host_file("download the report"));
  EXPECT_FALSE(pu::transcript_references_host_file("two paths and folders"));
}

TEST_F(PathUtils, ParsesVoiceAssistantSkillPaths) {
  EXPECT_EQ(*pu::parse_voice_assistant_skill_path(data / "skills/voice_assistant/my-skill/SKILL.md", data), "my-skill");
  EXPECT_EQ(pu::parse_voice_assistant_skill_path(data / "skills/voice_assistant/my-skill/scripts/run.sh", data).error(),
            "Path must be exactly skills/voice_assistant/<dir>/SKILL.md (bundled resources like scripts/ are not "
            "supported yet). Got 3 segment(s).");
  EXPECT_EQ(pu::parse_voice_assistant_skill_path(data / "skills/voice_assistant/my-skill/skill.md", data).error(),
            "Last path segment must be 'SKILL.md'. Got: \"skill.md\"");
  EXPECT_EQ(pu::parse_voice_assistant_skill_path(data / "skills/voice_input/a/SKILL.md", data).error(),
            "Path must be under skills/voice_assistant/");
}

}  // namespace
