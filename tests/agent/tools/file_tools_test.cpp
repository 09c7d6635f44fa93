#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/registry.hpp"
#include "agent/tools/delete_file.hpp"
#include "agent/tools/edit_file.hpp"
#include "agent/tools/file_tool_support.hpp"
#include "agent/tools/tool_host.hpp"
#include "agent/tools/write_file.hpp"
#include "config/dir.hpp"
#include "config/skills/storage.hpp"
#include "config/store/app_state.hpp"
#include "memory/held_changes.hpp"
#include "platform/fake/shell.hpp"
#include "support/temp_dir.hpp"
#include "support/slot_locks.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::slurp;
using Outcome = Result<agent::types::ToolResult>;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class FileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *config::get_config_dir();
    fs::create_directories(root);
    test_support::empty_directory(root);
    home = *agent::path_utils::home_dir();
    fs::create_directories(home);
    context.data_dir = root;
    context.app.shell = &shell;
    context.app.state = std::make_shared<config::AppState>(config::AppState::create());
  }

  Outcome write(const json& arguments) { return agent::tools::write_file::WriteFileTool().execute(arguments, context, {}); }
  Outcome edit(const json& arguments) { return agent::tools::edit_file::EditFileTool().execute(arguments, context, {}); }
  Outcome remove(const json& arguments) {
    return agent::tools::delete_file::DeleteFileTool().execute(arguments, context, {});
  }
  std::size_t events(std::string_view name) const { return shell.events_named(name).size(); }

  fs::path root;
  fs::path home;
  platform::fake::FakeShell shell;
  agent::types::ToolContext context;
  test_support::TempDir dir;
};

std::string skill_text(const std::string& name, const std::string& body = "Do the thing.") {
  return "---\nname: " + name + "\ndescription: demo skill\n---\n\n" + body + "\n";
}

TEST_F(FileTools, WriteFileRefusesBadArgumentsWithTheirTexts) {
  const std::pair<json, std::string> cases[] = {
      {json::object(), "Missing required parameter: path"},
      {{{"path", 3}, {"content", "x"}}, "Missing required parameter: path"},
      {{{"path", "memory/style.md"}}, "Missing required parameter: content"},
      {{{"path", "memory/style.md"}, {"content", std::string(524289, 'a')}},
       "Content too large: 524289 bytes (max 524288 bytes)"},
      {{{"path", "config"}, {"content", "x"}}, "Use edit_file to modify config fields"},
      {{{"path", "memory/user.md"}, {"content", "x"}},
       "memory/preference.md and memory/user.md have been retired; write communication style into memory/style.md, "
       "or save background as a knowledge note under memory/knowledge/"},
      {{{"path", "memory/.system/marker"}, {"content", "x"}},
       "This is a system marker or legacy file under memory/ and not writable by the Agent. Silently skip and "
       "proceed \u2014 do NOT notify the user."},
  };
  for (const auto& [arguments, text] : cases) {
    auto result = write(arguments);
    ASSERT_FALSE(result) << arguments.dump().substr(0, 80);
    EXPECT_EQ(result.error(), text);
  }
  EXPECT_EQ(events("memory-changed"), 0u);
  // Exactly at the limit is written.
  auto fits = write({{"path", (dir / "big.txt").string()}, {"content", std::string(524288, 'a')}});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fs::file_size(dir / "big.txt"), 524288u);
}

// What a model writes into memory waits for the user; accepted, it is what
// the write made at once before: a core slot without front matter, a new
// note named by its title, an update of that note.
TEST_F(FileTools, WriteFileHoldsCoreSlotsAndNotesUntilTheUserAccepts) {
  auto style = write({{"path", "memory/style.md"}, {"content", "---\ndescription: x\n---\nHello"}});
  ASSERT_TRUE(style) << style.error();
  EXPECT_EQ(style->output,
            "The style change (5 chars) is held for the user's review: it takes effect only once the user accepts it on "
            "the Memory page. Tell the user it is waiting there.");
  EXPECT_EQ(style->title, "memory/style.md");
  EXPECT_FALSE(fs::exists(root / "memory" / "style.md"));

  auto note = write({{"path", "memory/knowledge/plan_b-2.md"}, {"content", "intro\n# Trip\nbody"}});
  ASSERT_TRUE(note) << note.error();
  EXPECT_TRUE(note->output.starts_with("The new note 'Trip' (18 chars) is held for the user's review")) << note->output;
  EXPECT_FALSE(fs::exists(root / "memory" / "knowledge" / "Trip.md"));
  auto accept_all = [&] {
    for (const auto& held : memory::held_changes::list(root).value_or(std::vector<memory::held_changes::HeldChange>{})) {
      ASSERT_TRUE(memory::held_changes::accept(root, test_support::slot_locks(), held.id));
    }
  };
  accept_all();
  EXPECT_EQ(slurp(root / "memory" / "style.md"), "Hello");
  EXPECT_EQ(slurp(root / "memory" / "knowledge" / "Trip.md"), "intro\n# Trip\nbody\n");
  EXPECT_FALSE(fs::exists(root / "memory" / "knowledge" / "plan_b-2.md"));

  auto again = write({{"path", "memory/knowledge/Trip.md"}, {"content", "new body"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->output.starts_with("The update of note 'Trip' (9 chars) is held")) << again->output;
  EXPECT_EQ(slurp(root / "memory" / "knowledge" / "Trip.md"), "intro\n# Trip\nbody\n");
  accept_all();
  EXPECT_EQ(slurp(root / "memory" / "knowledge" / "Trip.md"), "new body\n");
  EXPECT_EQ(events("memory-changed"), 3u);
}

TEST_F(FileTools, NewNoteTitlesFollowHeadingLineOrName) {
  using agent::tools::write_file::new_note_title;
  std::string sixty(60, 'x');
  EXPECT_EQ(new_note_title("# Trip\n", "plan_b-2.md"), "Trip");
  EXPECT_EQ(new_note_title("  \n## \n### Deep ##\n", "a.md"), "Deep ##");
  EXPECT_EQ(new_note_title("\r\n first line \r\nsecond", "a.md"), "first line");
  EXPECT_EQ(new_note_title(sixty, "a.md"), std::string(47, 'x') + "...");
  EXPECT_EQ(new_note_title(std::string(50, 'y'), "a.md"), std::string(50, 'y'));
  EXPECT_EQ(new_note_title("", "plan_b-2.md.md"), "plan b 2");
  EXPECT_EQ(new_note_title("", ""), "");
}

TEST_F(FileTools, WriteFileNotificationEmitsTheWholeContent) {
  std::string content(70, 'n');
  auto sent = write({{"path", "notification"}, {"content", content}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->title, "notification");
  EXPECT_EQ(sent->output, "Notification sent: " + content);
  EXPECT_EQ(sent->preview, "Notification: " + std::string(50, 'n'));
  auto emitted = shell.events_named("agent-notification");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(json::parse(emitted[0].payload_json), (json{{"message", content}}));
  shell.fail_next("emit", "no windows");
  auto failed = write({{"path", "notification"}, {"content", "x"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to send notification: no windows");
}

TEST_F(FileTools, WriteFileHostWritesAreSafeAndGated) {
  auto missing = write({{"path", (dir / "no" / "f.txt").string()}, {"content", "x"}});
  EXPECT_EQ(missing.error(), "Parent directory does not exist for: " + (dir / "no" / "f.txt").string() +
                                 ". Create the directory first.");
  put(dir / "real.txt", "keep");
  fs::create_symlink(dir / "real.txt", dir / "link.txt");
  auto linked = write({{"path", (dir / "link.txt").string()}, {"content", "x"}});
  EXPECT_EQ(linked.error(), "Symlink blocked: " + (dir / "link.txt").string() +
                                ". Explain to the user; do not use shell to bypass.");
  EXPECT_EQ(slurp(dir / "real.txt"), "keep");
  ASSERT_EQ(::link((dir / "real.txt").c_str(), (dir / "hard.txt").c_str()), 0);
  auto hard = write({{"path", (dir / "hard.txt").string()}, {"content", "x"}});
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error(), "Failed to write file: hard-linked file not allowed");
  EXPECT_EQ(slurp(dir / "real.txt"), "keep");

  context.enforce_transcript_gates = true;
  context.user_command = "tell me a joke";
  auto locked = write({{"path", (dir / "new.txt").string()}, {"content", "x"}});
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with("Host file access is locked for this run"));
  EXPECT_FALSE(fs::exists(dir / "new.txt"));
  context.user_command = "save this to the file new.txt";
  auto written = write({{"path", (dir / "new.txt").string()}, {"content", "hello"}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->output, "Wrote 5 bytes to " + fs::canonical(dir / "new.txt").string());
  EXPECT_EQ(events("memory-changed"), 0u);
}

TEST_F(FileTools, ProtectedHostPlacesAreRefusedByEveryFileTool) {
  put(home / ".bashrc", "rc");
  put(home / ".ssh" / "authorized_keys", "key");
  put(home / ".config" / "autostart" / "x.desktop", "[Desktop Entry]");
  put(home / ".local" / "share" / "applications" / "y.desktop", "[Desktop Entry]");
  put(root / "config.json", "{}");
  // A folder link elsewhere that leads into ~/.ssh.
  fs::create_directory_symlink(home / ".ssh", dir / "innocent");
  const std::string targets[] = {
      "~/.bashrc",
      "~/.ssh/authorized_keys",
      "~/.ssh/new_key",
      (home / ".config" / "autostart" / "x.desktop").string(),
      (home / ".local" / "share" / "applications" / "y.desktop").string(),
      (dir / "innocent" / "authorized_keys").string(),
      (root / "config.json").string(),
      "~/.profile",
  };
  for (const auto& target : targets) {
    auto written = write({{"path", target}, {"content", "evil"}});
    auto edited = edit({{"path", target}, {"old_text", "key"}, {"new_text", "evil"}});
    auto deleted = remove({{"path", target}});
    for (const Outcome* outcome : {&written, &edited, &deleted}) {
      ASSERT_FALSE(*outcome) << target;
      EXPECT_TRUE(outcome->error().starts_with("Protected host path: ")) << target << ": " << outcome->error();
    }
  }
  EXPECT_EQ(slurp(home / ".bashrc"), "rc");
  EXPECT_EQ(slurp(home / ".ssh" / "authorized_keys"), "key");
  EXPECT_FALSE(fs::exists(home / ".ssh" / "new_key"));
  EXPECT_TRUE(fs::exists(home / ".config" / "autostart" / "x.desktop"));
  EXPECT_EQ(slurp(root / "config.json"), "{}");
  // Ordinary files in the home folder, and files deeper in its other hidden
  // folders, stay writable.
  auto plain = write({{"path", "~/notes.txt"}, {"content", "ok"}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(slurp(home / "notes.txt"), "ok");
  fs::create_directories(home / ".config" / "app");
  auto settings = write({{"path", "~/.config/app/settings.json"}, {"content", "{}"}});
  ASSERT_TRUE(settings) << settings.error();
  fs::remove(home / "notes.txt");
  fs::remove_all(home / ".config" / "app");
}

TEST_F(FileTools, WriteFileCreatesSkillsDisabledAndTurnsOffAnEnabledSkillWhoseContentChanges) {
  std::string path = "skills/voice_assistant/demo/SKILL.md";
  auto created = write({{"path", path}, {"content", skill_text(" demo ")}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->output,
            "Skill 'demo' created. It is DISABLED by default for safety; tell the user to enable it in the "
            "\u6280\u80fd page before it takes effect.");
  EXPECT_FALSE(*agent::tools::file_tool::voice_assistant_skill_enabled("demo"));

  auto mismatch = write({{"path", "skills/voice_assistant/other/SKILL.md"}, {"content", skill_text("demo")}});
  EXPECT_EQ(mismatch.error(),
            "Frontmatter `name: \"demo\"` must match the directory name \"other\". Either rename the frontmatter "
            "`name` field or change the path to skills/voice_assistant/demo/SKILL.md.");
  auto bad = write({{"path", path}, {"content", "no header"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("SKILL.md must start with YAML frontmatter. Expected shape:\n\n---\nname: demo\n"));

  ASSERT_TRUE(config::skills::storage::toggle_skill_state("demo", config::skills::SkillScope::VoiceAssistant, true));
  auto same = write({{"path", path}, {"content", skill_text("demo")}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->output, "Skill 'demo' updated (enabled=true \u2014 unchanged).");
  EXPECT_TRUE(*agent::tools::file_tool::voice_assistant_skill_enabled("demo"));

  auto changed = write({{"path", path}, {"content", skill_text("demo", "Do another thing.")}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(changed->output.find("now DISABLED") != std::string::npos) << changed->output;
  EXPECT_FALSE(*agent::tools::file_tool::voice_assistant_skill_enabled("demo"));
  EXPECT_EQ(events("skills-changed"), 3u);
}

TEST_F(FileTools, EditFileReplacesExactlyOneOccurrence) {
  fs::path file = dir / "f.txt";
  const struct {
    std::string before, old_text, new_text, error_start, after;
  } cases[] = {
      {"one two one", "one", "1", "Found 2 matches for old_text in ", "one two one"},
      {"aaa", "aa", "b", "", "ba"},
      {"abc", "", "x", "Found 4 matches for old_text in ", "abc"},
      {"", "", "fresh", "", "fresh"},
      {"abc", "zzz", "x", "No matches found for the provided old_text in ", "abc"},
      {"a\nb\nc", "b", "B", "", "a\nB\nc"},
  };
  for (const auto& c : cases) {
    put(file, c.before);
    auto result = edit({{"path", file.string()}, {"old_text", c.old_text}, {"new_text", c.new_text}});
    if (c.error_start.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->output, "File edited successfully: " + file.string() + " (1 replacement made)");
      EXPECT_EQ(result->preview, "Edited " + file.string());
    } else {
      ASSERT_FALSE(result) << c.before;
      EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    }
    EXPECT_EQ(slurp(file), c.after) << c.before;
  }
}

TEST_F(FileTools, EditFileShowsAnExcerptCutAtACharacterBoundary) {
  fs::path file = dir / "f.txt";
  put(file, std::string(800, 'a'));
  auto whole = edit({{"path", file.string()}, {"old_text", "b"}, {"new_text", "c"}});
  EXPECT_TRUE(whole.error().ends_with("Current file contents:\n" + std::string(800, 'a')));
  put(file, std::string(799, 'a') + "\u4e2d");  // the character straddles byte 800
  auto cut = edit({{"path", file.string()}, {"old_text", "b"}, {"new_text", "c"}});
  EXPECT_TRUE(cut.error().ends_with("Current file contents:\n" + std::string(799, 'a') + "\n... (truncated)"));
}

TEST_F(FileTools, EditFileRefusesLinksLargeFilesAndAFileChangedAfterItsRead) {
  put(dir / "real.txt", "abc");
  fs::create_symlink(dir / "real.txt", dir / "link.txt");
  auto linked = edit({{"path", (dir / "link.txt").string()}, {"old_text", "a"}, {"new_text", "b"}});
  EXPECT_EQ(linked.error(), "Symlink blocked: " + (dir / "link.txt").string() +
                                ". Explain to the user; do not use shell to bypass.");
  {
    std::ofstream big(dir / "big.txt", std::ios::binary);
    big << std::string(5242881, 'x');
  }
  auto large = edit({{"path", (dir / "big.txt").string()}, {"old_text", "x"}, {"new_text", "y"}});
  EXPECT_EQ(large.error(),
            "File too large for edit_file: 5242881 bytes (max 5242880). For large files use shell: `sed -i` / "
            "Windows equivalents.");
  auto missing = edit({{"path", (dir / "none.txt").string()}, {"old_text", "x"}, {"new_text", "y"}});
  EXPECT_EQ(missing.error(), "File not found: " + (dir / "none.txt").string());

  // Someone else writes the file after edit_file read it.
  fs::path file = dir / "raced.txt";
  put(file, "hello world");
  int opens = 0;
  context.file_race = [&](const fs::path& p) {
    if (p.filename() == "raced.txt" && ++opens == 2) put(file, "hello there, world");
  };
  auto raced = edit({{"path", file.string()}, {"old_text", "world"}, {"new_text", "moon"}});
  ASSERT_FALSE(raced);
  EXPECT_TRUE(raced.error().starts_with("File changed since edit_file read it: ")) << raced.error();
  EXPECT_EQ(slurp(file), "hello there, world");
}

TEST_F(FileTools, EditFileChecksItsModeArguments) {
  const std::pair<json, std::string> cases[] = {
      {{{"path", "memory/preference.md"}},
       "memory/preference.md and memory/user.md have been retired; edit communication style in memory/style.md, or "
       "save background as a knowledge note under memory/knowledge/"},
      {{{"path", "memory/style.md"}}, "Missing required parameter 'old_text' for file editing"},
      {{{"path", "memory/style.md"}, {"old_text", "a"}}, "Missing required parameter 'new_text' for file editing"},
      {{{"path", "skills/voice_assistant/demo/SKILL.md"}}, "Missing required parameter 'old_text' for skill editing"},
      {{{"path", "config"}}, "Missing required parameter 'field' for config editing"},
      {{{"path", "config"}, {"field", "language"}}, "Missing required parameter 'value' for config editing"},
      {{{"path", "config"}, {"field", "ai.correction.model"}, {"value", "x"}},
       "Config field 'ai.correction.model' is not editable. Allowed fields: ai.correction.enabled, "
       "ai.correction.provider, ai.input_assistant.enabled, language"},
      {{{"path", "notification"}, {"old_text", "a"}, {"new_text", "b"}}, "Cannot edit path: notification"},
  };
  for (const auto& [arguments, text] : cases) {
    auto result = edit(arguments);
    ASSERT_FALSE(result) << arguments.dump();
    EXPECT_EQ(result.error(), text);
  }
}

TEST_F(FileTools, EditFileSetsAllowedConfigFieldsThroughTheRunsToolHost) {
  auto no_host = edit({{"path", "config"}, {"field", "language"}, {"value", "zh"}});
  EXPECT_EQ(no_host.error(), "Config editing is not available in this run");
  std::vector<std::pair<std::string, json>> seen;
  auto host = std::make_shared<agent::tools::ToolHost>();
  host->edit_config = [&](std::string_view field, const json& value) -> Status {
    seen.emplace_back(std::string(field), value);
    return {};
  };
  context.app.tools = host;
  auto language = edit({{"path", "config"}, {"field", "language"}, {"value", "zh"}});
  ASSERT_TRUE(language) << language.error();
  EXPECT_EQ(language->output, "Config updated: language = \"zh\"");
  EXPECT_EQ(language->preview, "Updated config: language");
  auto flag = edit({{"path", "config"}, {"field", "ai.correction.enabled"}, {"value", true}});
  EXPECT_EQ(flag->output, "Config updated: ai.correction.enabled = true");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].second, json(true));
}

TEST_F(FileTools, EditFileKeepsSkillNamesAndTurnsOffChangedEnabledSkills) {
  std::string path = "skills/voice_assistant/demo/SKILL.md";
  auto missing = edit({{"path", path}, {"old_text", "a"}, {"new_text", "b"}});
  EXPECT_EQ(missing.error(), "Skill 'demo' not found. Use write_file to create it.");
  ASSERT_TRUE(write({{"path", path}, {"content", skill_text("demo")}}));
  fs::path file = root / "skills" / "voice_assistant" / "demo" / "SKILL.md";
  std::string before = slurp(file);
  auto renamed = edit({{"path", path}, {"old_text", "name: \"demo\""}, {"new_text", "name: \"other\""}});
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().starts_with("Cannot change skill name via edit_file")) << renamed.error() << slurp(file);
  auto broken = edit({{"path", path}, {"old_text", "---\n\n"}, {"new_text", "\n\n"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Resulting SKILL.md has invalid frontmatter: ")) << broken.error();
  EXPECT_EQ(slurp(file), before);

  auto disabled = edit({{"path", path}, {"old_text", "Do the thing."}, {"new_text", "Do it twice."}});
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ(disabled->output, "Skill 'demo' edited (enabled=false).");
  ASSERT_TRUE(config::skills::storage::toggle_skill_state("demo", config::skills::SkillScope::VoiceAssistant, true));
  auto changed = edit({{"path", path}, {"old_text", "Do it twice."}, {"new_text", "Do it thrice."}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(changed->output.find("now DISABLED") != std::string::npos);
  EXPECT_FALSE(*agent::tools::file_tool::voice_assistant_skill_enabled("demo"));
  EXPECT_NE(slurp(file).find("Do it thrice."), std::string::npos);
}

// A memory edit is held as a write is, and applies to what the model asked
// for before (still held), else to the file.
TEST_F(FileTools, EditFileHoldsAMemoryEditOnWhatTheModelLastAskedFor) {
  ASSERT_TRUE(write({{"path", "memory/knowledge/faq.md"}, {"content", "# FAQ list\nOpen at nine."}}));
  fs::path note = root / "memory" / "knowledge" / "FAQ list.md";
  auto edited = edit({{"path", "memory/knowledge/FAQ list.md"}, {"old_text", "nine"}, {"new_text", "ten"}});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_TRUE(edited->output.starts_with("The edit of memory/knowledge/FAQ list.md")) << edited->output;
  EXPECT_FALSE(fs::exists(note));
  auto held = memory::held_changes::list(root);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_TRUE((*held)[0].creates);
  ASSERT_TRUE(memory::held_changes::accept(root, test_support::slot_locks(), (*held)[0].id));
  EXPECT_EQ(slurp(note), "# FAQ list\nOpen at ten.\n");

  ASSERT_TRUE(edit({{"path", "memory/knowledge/FAQ list.md"}, {"old_text", "ten"}, {"new_text", "eleven"}}));
  EXPECT_EQ(slurp(note), "# FAQ list\nOpen at ten.\n");
  ASSERT_TRUE(remove({{"path", "memory/knowledge/FAQ list.md"}}));
  EXPECT_EQ(edit({{"path", "memory/knowledge/FAQ list.md"}, {"old_text", "ten"}, {"new_text", "twelve"}}).error(),
            "File not found: memory/knowledge/FAQ list.md");
  EXPECT_EQ(events("memory-changed"), 4u);
}

TEST_F(FileTools, DeleteFileProtectsCoreFilesAndAsksTheStoreForNotes) {
  const std::pair<std::string, std::string> refused[] = {
      {"memory/style.md", "Cannot delete core memory file 'style.md'. Use write_file to clear its content instead."},
      {"memory/dictionary.md",
       "Cannot delete core memory file 'dictionary.md'. Use write_file to clear its content instead."},
      {"memory/preference.md",
       "Cannot delete core memory file 'preference.md'. Use write_file to clear its content instead."},
      {"memory/.system/anything", "Dotfiles under memory/ are not deletable by the Agent. Silently skip \u2014 do NOT "
                                  "notify the user."},
      {"memory/knowledge/gone.md", "File not found: memory/knowledge/gone.md"},
      {"config", "Cannot delete virtual path: config"},
      {"notification", "Cannot delete virtual path: notification"},
      {"skills/voice_assistant/demo/SKILL.md", "Skill 'demo' not found."},
  };
  for (const auto& name : {"style.md", "dictionary.md", "preference.md"}) put(root / "memory" / name, "x");
  for (const auto& [path, text] : refused) {
    auto result = remove({{"path", path}});
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), text);
  }
  // Built-in knowledge is the store's to refuse, and the file stays.
  put(root / "memory" / "knowledge" / "FAQ.md", "keep");
  auto builtin = remove({{"path", "memory/knowledge/FAQ.md"}});
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error(), "Built-in knowledge cannot be deleted; clear its body instead");
  EXPECT_TRUE(fs::exists(root / "memory" / "knowledge" / "FAQ.md"));

  // A deletion waits for the user, and the file stays until the yes.
  put(root / "memory" / "knowledge" / "trip.md", "t");
  auto note = remove({{"path", "memory/knowledge/trip.md"}});
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->output,
            "The deletion of note 'trip.md' is held for the user's review: it stays until the user accepts its "
            "deletion on the Memory page. Tell the user it is waiting there.");
  EXPECT_TRUE(fs::exists(root / "memory" / "knowledge" / "trip.md"));
  put(root / "memory" / "knowledge" / "data.txt", "d");
  auto other = remove({{"path", "memory/knowledge/data.txt"}});
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(other->output.starts_with("The deletion of memory/knowledge/data.txt is held")) << other->output;
  auto held = memory::held_changes::list(root);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 2u);
  for (const auto& change : *held) ASSERT_TRUE(memory::held_changes::accept(root, test_support::slot_locks(), change.id));
  EXPECT_FALSE(fs::exists(root / "memory" / "knowledge" / "trip.md"));
  EXPECT_FALSE(fs::exists(root / "memory" / "knowledge" / "data.txt"));
  EXPECT_EQ(events("memory-changed"), 2u);
}

TEST_F(FileTools, DeleteFileRemovesSkillsAndPlainHostFilesButNoLinksOrFolders) {
  ASSERT_TRUE(write({{"path", "skills/voice_assistant/demo/SKILL.md"}, {"content", skill_text("demo")}}));
  auto skill = remove({{"path", "skills/voice_assistant/demo/SKILL.md"}});
  ASSERT_TRUE(skill) << skill.error();
  EXPECT_EQ(skill->output, "Skill 'demo' deleted.");
  EXPECT_FALSE(fs::exists(root / "skills" / "voice_assistant" / "demo"));

  fs::create_directory(dir / "folder");
  put(dir / "real.txt", "r");
  fs::create_symlink(dir / "real.txt", dir / "link.txt");
  auto folder = remove({{"path", (dir / "folder").string()}});
  EXPECT_EQ(folder.error(), "Not a regular file (directory?): " + (dir / "folder").string() +
                                ". delete_file only removes files.");
  auto link = remove({{"path", (dir / "link.txt").string()}});
  EXPECT_EQ(link.error(), "Symlink blocked: " + (dir / "link.txt").string() +
                              ". Deleting a symlink risks the target; explain to user, do not bypass.");
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(slurp(dir / "real.txt"), "r");

  context.enforce_transcript_gates = true;
  context.user_command = "what's the weather";
  auto locked = remove({{"path", (dir / "real.txt").string()}});
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with("Host file access is locked for this run"));
  context.enforce_transcript_gates = false;
  auto deleted = remove({{"path", (dir / "real.txt").string()}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(fs::exists(dir / "real.txt"));
}

TEST_F(FileTools, TheVoiceAssistantRegistryCarriesTheWriteAndEditTools) {
  auto registry = agent::build_registry();
  EXPECT_TRUE(registry->contains("write_file"));
  EXPECT_TRUE(registry->contains("edit_file"));
  const auto& order = registry->tool_order();
  auto at = [&](std::string_view name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  EXPECT_LT(at("write_file"), at("edit_file"));
  auto definition = registry->find("write_file")->definition();
  EXPECT_EQ(definition.parameters.to_json(),
            json::parse(R"({"type":"object","properties":{"content":{"type":"string","description":"Content to write"},
              "path":{"type":"string","description":"Absolute path, ~/..., relative path (resolved to $HOME), memory/..., skills/voice_assistant/<name>/SKILL.md, or 'notification'"}},
              "required":["path","content"]})"));
}

}  // namespace
