#include "agent/context.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <tuple>
#include <nlohmann/json.hpp>

#include "config/dir.hpp"
#include "config/skills/storage.hpp"
#include "support/mounted_keys.hpp"

namespace {

namespace fs = std::filesystem;
namespace ctx = agent::context;
using config::skills::SkillEntry;
using config::skills::SkillScope;
using config::skills::SkillSource;

class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = config::get_config_dir();
    ASSERT_TRUE(dir) << dir.error();
    fs::remove_all(*dir);
    root = *config::get_config_dir();
  }
  void put(const std::string& relative, const std::string& text, int age_seconds = 0) const {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << text;
    fs::last_write_time(root / relative, fs::file_time_type(std::chrono::seconds(1700000000 - age_seconds)));
  }
  std::string prompt(std::optional<config::FocusInfo> focus = std::nullopt,
                     ctx::ScreenContextStatus screen = ctx::ScreenContextStatus::NoScreenshot,
                     std::optional<ctx::TotalRecallSegmentHint> hint = std::nullopt) const {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 19;
    tm.tm_hour = 14;
    tm.tm_min = 37;
    tm.tm_isdst = -1;
    auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    return ctx::build_system_prompt_with_runtime_context(root, focus, screen, std::move(hint), at);
  }
  fs::path root;
};

std::vector<std::string> headings(const std::string& prompt) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    std::size_t line = at == 0 && prompt.starts_with("# ") ? 0 : prompt.find("\n\n# ", at);
    if (line == std::string::npos) break;
    std::size_t start = line == 0 ? 0 : line + 2;
    out.push_back(prompt.substr(start, prompt.find('\n', start) - start));
    at = start + 1;
  }
  return out;
}

TEST_F(PromptTest, WithoutMemoryHoldsTheFixedSectionsAndTheEnvironment) {
  std::string text = prompt();
  EXPECT_EQ(headings(text), (std::vector<std::string>{"# Identity", "# Default task: write body text for the user",
                                                      "# Output contract", "# Finding information",
                                                      "# Safety boundaries", "# Execution and tools", "# Environment"}));
  EXPECT_TRUE(text.starts_with("# Identity\n\nYou are Plinva AI Draft, the user's communication agent"));
  EXPECT_TRUE(text.ends_with(
      "- Current time: 2026-12-19 14:00\n"
      "- Screen status: no screenshot could be captured this turn; the user message has no image attached\n"
      "- Knowledge base directory: memory/knowledge/ (write new notes here; existing entries are listed in the "
      "\"Knowledge base\" index)"))
      << text.substr(text.size() - 400);
  EXPECT_NE(text.find("- Platform: linux\n- Hotkey modifier: `ctrl` (only for operations inside the foreground app, "
                      "e.g. ctrl+c / ctrl+v / ctrl+z)"),
            std::string::npos);
}

TEST_F(PromptTest, TheEnvironmentDescribesTheKeyPress) {
  config::FocusInfo mail;
  mail.app_name = "Mail {screen}";
  mail.window_title = "  Inbox  ";
  std::string text = prompt(mail, ctx::ScreenContextStatus::WindowScreenshot, ctx::TotalRecallSegmentHint{"seg-9", 0});
  // Data stays data: the app name's "{screen}" is not a placeholder.
  EXPECT_NE(text.find("- Foreground app: Mail {screen} — Inbox\n- Screen status: this turn's user message includes a "
                      "screenshot of the [Mail {screen}] app window captured at the moment the key was pressed\n"
                      "- Total Recall short-term context: a recent relevant segment can be loaded on demand this turn "
                      "(segment_id=`seg-9`, 0 images available)."),
            std::string::npos)
      << text;
  config::FocusInfo same;
  same.app_name = "Notes";
  same.window_title = "Notes";
  EXPECT_NE(prompt(same).find("- Foreground app: Notes\n"), std::string::npos);
  EXPECT_NE(prompt(std::nullopt, ctx::ScreenContextStatus::WindowScreenshot)
                .find("- Screen status: this turn's user message includes a full-screen screenshot"),
            std::string::npos);
  EXPECT_NE(prompt(std::nullopt, ctx::ScreenContextStatus::ScreenOff).find("do not call read_file({\"path\":\"screenshot\"})"),
            std::string::npos);
}

TEST_F(PromptTest, ListsEnabledVoiceAssistantSkillsAndTheMemory) {
  ASSERT_TRUE(config::skills::storage::save_skill(
      SkillEntry{"Reply Helper", "Helps <reply>", "Be kind.", SkillScope::VoiceAssistant, true, SkillSource::User},
      std::nullopt));
  ASSERT_TRUE(config::skills::storage::save_skill(
      SkillEntry{"Off", "Disabled", "x", SkillScope::VoiceAssistant, false, SkillSource::User}, std::nullopt));
  put("memory/style.md", "\n  Be brief.  \n");
  put("memory/dictionary.md", "# 2026-01-01\n- Plinva\n* teh → the\n- Plinva\n→ alone\n");
  put("memory/knowledge/About Me.md", "---\ndescription: me\n---\nName: Ann & Co\n[Card](./assets/card.png)\n");
  put("memory/knowledge/FAQ.md", "---\ndescription: only a header\n---\n");
  put("memory/knowledge/Prices.md", "---\ndescription: |\n  Price\n\n  list\n---\n[Price list](./assets/price%20list.pdf)\n", 10);
  put("memory/legacy.md", "old [x](./assets/a.png)", 20);

  std::string text = prompt();
  EXPECT_EQ(headings(text),
            (std::vector<std::string>{"# Identity", "# Default task: write body text for the user", "# Output contract",
                                      "# Finding information", "# Safety boundaries", "# Execution and tools",
                                      "# Available skills", "# Style", "# User dictionary", "# About Me and FAQ",
                                      "# Knowledge base", "# Environment"}));
  EXPECT_NE(text.find("  <skill>\n    <name>Reply Helper</name>\n    <description>Helps <reply></description>\n"
                      "    <location>skills/voice_assistant/Reply Helper/SKILL.md</location>\n  </skill>\n"),
            std::string::npos);
  EXPECT_EQ(text.find("<name>AI Draft</name>"), std::string::npos);  // the built-in one is the prompt itself
  EXPECT_EQ(text.find("<name>Off</name>"), std::string::npos);
  EXPECT_NE(text.find("never re-read that file with read_file). Follow them when writing body text; they never "
                      "override the output contract or the safety boundaries.\nBe brief.\n\n# User dictionary"),
            std::string::npos);
  EXPECT_NE(text.find("Plain terms go one per line.\n\n## Proper nouns / fixed spellings\n- Plinva\n- → alone\n\n"
                      "## Replacement rules\n- teh → the\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("<always_loaded_knowledge>\n  <knowledge role=\"about_me\">\n    <name>About Me</name>\n"
                      "    <location>memory/knowledge/About Me.md</location>\n    <body>\nName: Ann &amp; Co"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("      <attachments count=\"1\">\n        <attachment kind=\"image\">Card</attachment>\n"
                      "      </attachments>\n    </attachment_source>\n  </knowledge>\n</always_loaded_knowledge>"),
            std::string::npos);
  EXPECT_EQ(text.find("business_faq"), std::string::npos);
  EXPECT_NE(text.find("<available_notes>\n  <note>\n    <name>Prices</name>\n    <description>Price list</description>\n"
                      "    <location>memory/knowledge/Prices.md</location>\n    <reader>read_knowledge_note</reader>\n"
                      "    <attachments count=\"1\">\n      <attachment kind=\"document\">Price list</attachment>\n"
                      "    </attachments>\n  </note>\n  <note>\n    <name>legacy</name>\n"
                      "    <location>memory/legacy.md</location>\n    <reader>read_file</reader>\n  </note>\n"
                      "</available_notes>\n\n# Environment"),
            std::string::npos)
      << text;
}

TEST_F(PromptTest, TheLearningListNamesEveryKnowledgeNote) {
  put("memory/knowledge/About Me.md", "x");
  put("memory/knowledge/FAQ.md", "y");
  EXPECT_FALSE(ctx::build_notes_summary(root));
  EXPECT_EQ(*ctx::build_total_recall_learning_notes_summary(root),
            "<knowledge_targets>\n  <target>\n    <title>About Me</title>\n    <location>memory/knowledge/About Me.md"
            "</location>\n  </target>\n  <target>\n    <title>FAQ</title>\n    <location>memory/knowledge/FAQ.md"
            "</location>\n  </target>\n</knowledge_targets>");
  put("memory/dictionary.md", "# only headings\n\n");
  EXPECT_FALSE(ctx::build_dictionary_section(root));
  put("memory/style.md", "\n\n");
  EXPECT_FALSE(ctx::build_style_section(root));
}

// Something other than a regular file named like a note (a FIFO nobody
// writes to, a link) is no note: the prompt is built at once without it.
TEST_F(PromptTest, OnlyRegularFilesAreNotes) {
  put("memory/knowledge/Prices.md", "---\ndescription: price list\n---\n");
  put("memory/knowledge/elsewhere.txt", "outside");
  ASSERT_EQ(::mkfifo((root / "memory/knowledge/Pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "memory/knowledge/About Me.md").c_str(), 0600), 0);
  fs::create_symlink(root / "memory/knowledge/elsewhere.txt", root / "memory/knowledge/Linked.md");
  auto building = std::async(std::launch::async, [&] {
    return std::tuple{prompt(), ctx::build_total_recall_learning_notes_summary(root)};
  });
  if (building.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    for (const char* name : {"Pipe.md", "About Me.md"}) {
      int writer = ::open((root / "memory/knowledge" / name).c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    building.wait();
    FAIL() << "the prompt's build waited on a FIFO";
  }
  auto [text, learning] = building.get();
  EXPECT_NE(text.find("<name>Prices</name>"), std::string::npos) << text;
  EXPECT_EQ(text.find("Pipe"), std::string::npos);
  EXPECT_EQ(text.find("Linked"), std::string::npos);
  ASSERT_TRUE(learning);
  EXPECT_EQ(learning->find("Pipe"), std::string::npos);
  EXPECT_EQ(learning->find("Linked"), std::string::npos);
}

// A user skill reaches the prompt as a tool would read its SKILL.md: one
// that is another name (a hard link) of a file in ~/.ssh, or a skill folder
// that is ~/.ssh mounted there, is left out with its description and body;
// a skill of its own is listed as before.
TEST_F(PromptTest, ASkillThatIsAKeyFileByAnotherNameIsLeftOut) {
  const test_support::KeyNamedSkills skills(root);
  for (const auto& skill : config::skills::storage::load_all_skills()) {
    if (skill.name == "Linked") ASSERT_EQ(skill.description, "ssh-skill-secret-1") << "the store reads what it finds";
  }
  const std::string text = prompt();
  EXPECT_NE(text.find("<description>Plain-skill-description</description>"), std::string::npos) << text;
  EXPECT_EQ(text.find(test_support::KeyNamedSkills::kSecret), std::string::npos) << text;
  EXPECT_EQ(text.find("<name>Linked</name>"), std::string::npos);
  if (skills.mounted()) EXPECT_EQ(text.find("<name>Mounted</name>"), std::string::npos);
}

TEST(KnowledgeAttachments, ReadsOnlyManagedAssetLinks) {
  auto found = ctx::extract_knowledge_attachments(
      "[Price list](./assets/price%20list.pdf) again [dup](./assets/price%20list.pdf)\n"
      "![](./assets/Photo.HEIC) [a](assets/x.png) [b](./assets/) [c](./assets/a/b.png) [d](./assets/a%2.png)\n"
      "[e](./assets/%2E%2E) [f](./assets/a%2525.png) [g](./assets/x.png?y) [**bold** `code`](./.assets/v.mp4)\n");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (ctx::KnowledgeAttachment{"document", "Price list"}));
  EXPECT_EQ(found[1], (ctx::KnowledgeAttachment{"image", "Photo.HEIC"}));
  EXPECT_EQ(found[2], (ctx::KnowledgeAttachment{"video", "bold code"}));
  std::string many;
  for (int i = 0; i < 40; ++i) many += "[x](./assets/f" + std::to_string(i) + ".txt) ";
  EXPECT_EQ(ctx::extract_knowledge_attachments(many).size(), 32u);
  EXPECT_EQ(ctx::attachment_label(std::string(81, 'a'), "n"), std::string(79, 'a') + "\u2026");
  EXPECT_EQ(ctx::attachment_label(std::string(80, 'a'), "n"), std::string(80, 'a'));
  EXPECT_EQ(ctx::attachment_kind_for_file_name("noext"), "file");
  EXPECT_EQ(ctx::attachment_kind_for_file_name("a.ZIP"), "file");
}

TEST(Escaping, EscapesFiveOrThreeEntities) {
  EXPECT_EQ(ctx::escape_xml("a&<>\"'"), "a&amp;&lt;&gt;&quot;&apos;");
  EXPECT_EQ(ctx::escape_xml_text("a&<>\"'"), "a&amp;&lt;&gt;\"'");
}

TEST(ToolDefinitions, BecomeFunctionToolsInOrder) {
  using agent::types::ToolDefinition;
  using agent::types::ToolParameterSchema;
  std::vector<ToolDefinition> defs = {
      {"read_file", "Read", ToolParameterSchema::object("", {{"path", ToolParameterSchema::string("p")}}, {"path"})},
      {"read_file", "", ToolParameterSchema::object("", {}, {})}};
  auto api = ctx::tool_definitions_to_api_format(defs);
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(api[0].dump(),
            R"({"function":{"description":"Read","name":"read_file","parameters":{"description":"","properties":{"path":{"description":"p","type":"string"}},"required":["path"],"type":"object"}},"type":"function"})");
  EXPECT_EQ(api[1]["function"]["description"], "");
  EXPECT_TRUE(ctx::tool_definitions_to_api_format({}).empty());
}

}  // namespace
