// The memory, skill and attachment commands as a page calls them.
#include "base/edition.hpp"
#include "commands/memory_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/tools/write_file.hpp"
#include "command_fixture.hpp"
#include "config/record.hpp"
#include "config/store/asr_accessors.hpp"
#include "memory/held_changes.hpp"
#include "memory/migration.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

class MemoryCommandsTest : private commands_test::EmptiedConfigDir, public commands_test::CommandTest {
 protected:
  std::vector<std::string> memory_events() { return events(memory_commands::kMemoryChangedEvent); }

  std::filesystem::path dir_ = config_dir();
};

TEST_F(MemoryCommandsTest, ArgumentsAreDecodedWithTheDispatchTexts) {
  EXPECT_EQ(call("get_note").error(), "invalid args `id` for command `get_note`: command get_note missing required key id");
  EXPECT_EQ(call("get_note", {{"id", 5}}).error(),
            "invalid args `id` for command `get_note`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(call("get_core_memory", {{"memoryType", "Style"}}).error(),
            "invalid args `memoryType` for command `get_core_memory`: unknown variant `Style`, expected one of "
            "`dictionary`, `style`, `user`, `preference`, `note`");
  EXPECT_EQ(call("begin_knowledge_asset_upload", {{"fileName", "a"}, {"totalBytes", -1}}).error(),
            "invalid args `totalBytes` for command `begin_knowledge_asset_upload`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(call("begin_knowledge_asset_upload", {{"fileName", "a"}, {"totalBytes", 1}, {"source", "clipboard"}}).error(),
            "invalid args `source` for command `begin_knowledge_asset_upload`: unknown variant `clipboard`, expected "
            "`paste` or `drop`");
  EXPECT_EQ(call("save_knowledge_note_snapshot", {{"id", "a"}, {"title", "a"}, {"content", ""}}).error(),
            "invalid args `expectedRevision` for command `save_knowledge_note_snapshot`: command "
            "save_knowledge_note_snapshot missing required key expectedRevision");
  EXPECT_EQ(call("delete_skill", {{"name", "x"}, {"scope", "other"}}).error().rfind("invalid args `scope`", 0), 0u);
  json no_source = {{"name", "n"}, {"description", "d"}, {"content", "c"}, {"scope", "voice_assistant"}, {"enabled", true}};
  EXPECT_EQ(call("save_skill", {{"skill", no_source}}).error(),
            "invalid args `skill` for command `save_skill`: missing field `source`");
  platform::fake::FakeShell unmanaged;
  EXPECT_EQ(commands::invoke(&unmanaged, request("get_skills", json::object(), "main"), services).error(),
            "state not managed for field `state` on command `get_skills`. You must call `.manage()` before using this "
            "command");
}

TEST_F(MemoryCommandsTest, NotesAndCoreMemoryAnnounceEveryChange) {
  json style = ok("get_core_memory", {{"memoryType", "style"}});
  EXPECT_EQ(style["meta"]["type"], "style");
  EXPECT_EQ(style["content"], "");
  EXPECT_EQ(style["revision"].get<std::string>().size(), 64u);
  EXPECT_TRUE(memory_events().empty());
  EXPECT_EQ(call("save_core_memory_content", {{"memoryType", "note"}, {"content", "x"}}).error(),
            "Memory type Note does not have a fixed filename");
  EXPECT_TRUE(memory_events().empty());

  json note = ok("create_note", {{"title", "Trip"}});
  EXPECT_EQ(note["meta"]["id"], "Trip");
  EXPECT_EQ(memory_events(), (std::vector<std::string>{"{}"}));
  json saved = ok("save_note_with_metadata", {{"id", "Trip"}, {"content", "Day one"}, {"description", "Plan"},
                                              {"expectedRevision", note["revision"]}});
  EXPECT_EQ(saved["meta"]["description"], "Plan");
  EXPECT_EQ(call("save_note_with_metadata", {{"id", "Trip"}, {"content", "x"}, {"expectedRevision", note["revision"]}})
                .error(),
            "MEMORY_REVISION_CONFLICT");
  EXPECT_EQ(memory_events().size(), 2u);
  json renamed = ok("save_knowledge_note_snapshot", {{"id", "Trip"}, {"title", "Tokyo"}, {"content", "Day two"},
                                                     {"expectedRevision", saved["revision"]}});
  EXPECT_EQ(renamed["meta"]["id"], "Tokyo");
  EXPECT_FALSE(renamed["meta"].contains("description"));
  json list = ok("list_notes");
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 3u);
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const json& n) { return n["id"] == "Tokyo"; }));
  EXPECT_EQ(ok("delete_note", {{"id", "Tokyo"}}), json(nullptr));
  EXPECT_EQ(call("delete_note", {{"id", "About Me"}}).error(), "Built-in knowledge cannot be deleted; clear its body instead");
  EXPECT_EQ(memory_events().size(), 4u);

  EXPECT_EQ(ok("list_memory_learning_history", {{"target", "knowledge"}, {"title", "Tokyo"}}), json::array());
  EXPECT_EQ(call("list_memory_learning_history", {{"target", "knowledge"}, {"title", "  "}}).error(),
            "Knowledge write history is missing a name");
  EXPECT_EQ(call("list_memory_learning_history", {{"target", "Me"}}).error(), "Unknown memory write history type");
}

TEST_F(MemoryCommandsTest, SkillCommandsRefreshTheSharedList) {
  json listed = ok("get_skills");
  for (const auto& s : listed) EXPECT_NE(s["name"], "Light Cleanup");
  auto held = state->skills->get();
  EXPECT_TRUE(std::any_of(held.begin(), held.end(), [](const auto& s) { return s.name == "Light Cleanup"; }));

  json skill = {{"name", "AI Draft"}, {"description", "d"}, {"content", "c"}, {"scope", "voice_assistant"},
                {"enabled", true}, {"source", "user"}};
  EXPECT_EQ(call("save_skill", {{"skill", skill}}).error(), "「AI Draft」是内置技能名称，不能使用");
  skill["name"] = "Translate";
  EXPECT_EQ(ok("save_skill", {{"skill", skill}}), json(nullptr));
  held = state->skills->get();
  EXPECT_TRUE(held.back().name == "Translate" && held.back().enabled);
  EXPECT_EQ(ok("toggle_skill", {{"name", "Translate"}, {"scope", "voice_assistant"}, {"enabled", false}}), json(nullptr));
  EXPECT_FALSE(state->skills->get().back().enabled);
  EXPECT_EQ(call("toggle_skill", {{"name", "Deep Cleanup"}, {"scope", "voice_input"}, {"enabled", false}}).error(),
            "「Deep Cleanup」是默认技能，不能切换状态");
  EXPECT_EQ(call("delete_skill", {{"name", "a/b"}, {"scope", "voice_assistant"}}).error(), "Skill name cannot contain '/'");
  EXPECT_EQ(ok("delete_skill", {{"name", "Translate"}, {"scope", "voice_assistant"}}), json(nullptr));
  held = state->skills->get();
  EXPECT_TRUE(std::none_of(held.begin(), held.end(), [](const auto& s) { return s.name == "Translate"; }));
}

// The page's list is the document the corrector and the recognisers read.
TEST_F(MemoryCommandsTest, UserDictionaryIsTheDictionaryDocument) {
  EXPECT_EQ(ok("get_user_dictionary"), json::array());
  json entries = json::array({{{"id", "new-1"}, {"term", "Plinva"}},
                              {{"id", "new-2"}, {"term", "k8s"}, {"replacement", "Kubernetes"}}});
  EXPECT_EQ(ok("save_user_dictionary", {{"entries", entries}}), json(nullptr));
  EXPECT_EQ(test_support::slurp(dir_ / "memory" / "dictionary.md"), "Plinva\nk8s → Kubernetes\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dictionary.json"));
  EXPECT_EQ(config::load_dictionary_hotword_terms(), (std::vector<std::string>{"Plinva", "Kubernetes"}));
  EXPECT_EQ(memory_events().size(), 1u);

  json listed = ok("get_user_dictionary");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["term"], "Plinva");
  EXPECT_FALSE(listed[0].contains("replacement"));
  EXPECT_EQ(listed[1]["term"], "k8s");
  EXPECT_EQ(listed[1]["replacement"], "Kubernetes");
  EXPECT_EQ(json::parse(config::record::to_compact(state->dictionary->get())), listed);
  EXPECT_EQ(json::parse(config::record::to_compact(config::AppState::create().dictionary->get())), listed);

  // Lines written elsewhere (a heading, a list mark) stay as they are; the
  // entry the page removes loses its line.
  std::ofstream(dir_ / "memory" / "dictionary.md") << "# 2026-12-16\n- Plinva\nk8s -> Kubernetes\n\nGPT\n";
  listed = ok("get_user_dictionary");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(ok("save_user_dictionary", {{"entries", json::array({listed[0], listed[2]})}}), json(nullptr));
  EXPECT_EQ(test_support::slurp(dir_ / "memory" / "dictionary.md"), "# 2026-12-16\n- Plinva\n\nGPT\n");
  EXPECT_EQ(state->dictionary->get().size(), 2u);

  // A refused list changes nothing.
  EXPECT_EQ(call("save_user_dictionary", {{"entries", json::array({{{"id", "3"}}})}}).error().rfind(
                "invalid args `entries` for command `save_user_dictionary`: missing field `term`", 0),
            0u);
  EXPECT_EQ(call("save_user_dictionary", {{"entries", json::array({{{"id", "4"}, {"term", "two\nlines"}}})}}).error(),
            edition::text("无法保存词典：词典条目不能换行", "Failed to write dictionary file: A dictionary entry must fit on one line"));
  EXPECT_EQ(test_support::slurp(dir_ / "memory" / "dictionary.md"), "# 2026-12-16\n- Plinva\n\nGPT\n");
  EXPECT_EQ(state->dictionary->get().size(), 2u);

  EXPECT_EQ(ok("save_user_dictionary", {{"entries", json::array()}}), json(nullptr));
  EXPECT_EQ(test_support::slurp(dir_ / "memory" / "dictionary.md"), "# 2026-12-16\n");
  EXPECT_TRUE(state->dictionary->get().empty());
}

// What an older program saved beside the document is brought into it at
// start-up, and the page lists it.
TEST_F(MemoryCommandsTest, AnOlderDictionaryFileJoinsTheDocumentAtStartUp) {
  std::filesystem::create_directories(dir_ / "memory");
  std::ofstream(dir_ / "memory" / "dictionary.md") << "older\n";
  std::ofstream(dir_ / "dictionary.json") << R"([{"id":"1","term":"Plinva"},{"id":"2","term":"older"}])";
  memory::migration::run_startup_migration_in(dir_);
  json listed = ok("get_user_dictionary");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["term"], "older");
  EXPECT_EQ(listed[1]["term"], "Plinva");
}

// Texts of `bytes` bytes made of `unit` (a character of one to four bytes),
// cut to whole characters.
std::string text_of(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() + unit.size() <= bytes) out += unit;
  return out.empty() ? std::string(unit) : out;
}

// Entries whose replacement and note run from one byte to 200, past the
// length a string keeps inside itself, in ASCII, Chinese and emoji.
std::vector<config::DictionaryEntry> entries_of_every_length() {
  std::vector<config::DictionaryEntry> out;
  for (std::string_view unit : {"q", "词", "😀"}) {
    for (std::size_t bytes : {1, 15, 16, 17, 18, 31, 32, 64, 100, 199, 200}) {
      config::DictionaryEntry e;
      e.id = "e" + std::to_string(out.size());
      e.term = "T" + std::to_string(out.size());
      e.replacement = text_of(unit, bytes);
      if (out.size() % 2 == 0) e.note = text_of(unit, 201 - bytes);
      out.push_back(std::move(e));
      config::DictionaryEntry only_note;
      only_note.id = "n" + std::to_string(out.size());
      only_note.term = "N" + std::to_string(out.size());
      only_note.note = text_of(unit, bytes);
      out.push_back(std::move(only_note));
    }
  }
  return out;
}

std::string document_of(const std::vector<config::DictionaryEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.term;
    if (e.replacement) out += " → " + *e.replacement;
    if (e.note) out += "（" + *e.note + "）";
    out += "\n";
  }
  return out;
}

// However the entries reach the document (the page's save, a model's write
// the user accepts, an older dictionary.json brought in at start-up), the
// document and the page's list hold them byte for byte.
TEST_F(MemoryCommandsTest, DictionaryEntriesOfEveryLengthAndScriptComeBackAsWritten) {
  const auto entries = entries_of_every_length();
  const json entries_json = json::parse(config::record::to_compact(entries));
  const struct {
    const char* route;
    std::function<void()> write;
  } routes[] = {
      {"the page", [&] { EXPECT_EQ(ok("save_user_dictionary", {{"entries", entries_json}}), json(nullptr)); }},
      {"a model's write, accepted",
       [&] {
         agent::types::ToolContext context;
         context.data_dir = dir_;
         context.app.shell = shell.get();
         context.app.state = state;
         auto held = agent::tools::write_file::WriteFileTool().execute(
             {{"path", "memory/dictionary.md"}, {"content", document_of(entries)}}, context, {});
         ASSERT_TRUE(held) << held.error();
         json listed = ok("list_held_memory_changes");
         ASSERT_EQ(listed.size(), 1u);
         ok("accept_held_memory_change", {{"id", listed[0]["id"]}});
       }},
      {"an older dictionary.json",
       [&] {
         std::ofstream(dir_ / "dictionary.json", std::ios::binary) << entries_json.dump();
         memory::migration::run_startup_migration_in(dir_);
         EXPECT_FALSE(std::filesystem::exists(dir_ / "dictionary.json"));
       }},
  };
  for (const auto& [route, write] : routes) {
    SCOPED_TRACE(route);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "memory");
    write();
    EXPECT_EQ(test_support::slurp(dir_ / "memory" / "dictionary.md"), document_of(entries));
    json listed = ok("get_user_dictionary");
    ASSERT_EQ(listed.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(entries[i].term);
      EXPECT_EQ(listed[i]["term"], entries[i].term);
      EXPECT_EQ(listed[i].value("replacement", std::string("(none)")), entries[i].replacement.value_or("(none)"));
      EXPECT_EQ(listed[i].value("note", std::string("(none)")), entries[i].note.value_or("(none)"));
    }
  }
}

TEST_F(MemoryCommandsTest, ADictionaryDocumentSavedAsMemoryIsTheStatesDictionary) {
  EXPECT_EQ(ok("save_core_memory_content", {{"memoryType", "dictionary"}, {"content", "Plinva\n"}})["content"],
            "Plinva\n");
  auto held = state->dictionary->get();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].term, "Plinva");
}

// A dictionary a model asked for is the state's dictionary (the hotwords,
// the correction) once the user accepts it, and not before.
TEST_F(MemoryCommandsTest, AnAcceptedDictionaryChangeIsTheStatesDictionary) {
  memory::held_changes::HeldChange change;
  change.path = "dictionary.md";
  change.text = "Plinva\nk8s -> Kubernetes\n";
  auto held = memory::held_changes::hold(dir_, change);
  ASSERT_TRUE(held) << held.error();
  json listed = ok("list_held_memory_changes");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["kind"], "dictionary");
  EXPECT_EQ(listed[0]["text"], change.text);
  EXPECT_TRUE(state->dictionary->get().empty());
  const std::size_t before = memory_events().size();
  ok("accept_held_memory_change", {{"id", held->id}});
  EXPECT_EQ(memory_events().size(), before + 1);
  EXPECT_EQ(state->dictionary->get().size(), 2u);
  EXPECT_TRUE(ok("list_held_memory_changes").empty());
}

// An accept is of the change as the user saw it beside the file: a file
// that changed after the list was shown (an edit elsewhere, learning) is
// left as it is and the change stays for another look.
TEST_F(MemoryCommandsTest, AHeldChangeIsNotAcceptedOverAFileChangedSinceItWasShown) {
  namespace held = memory::held_changes;
  struct Case {
    std::string path;
    held::Action action;
    std::optional<std::string> shown;  // the file when the list was shown; none: absent
    std::optional<std::string> after;  // the file when the user accepts
  };
  const Case cases[] = {
      {"style.md", held::Action::Write, "Short.", "Short. And the user's own line."},
      {"knowledge/Trip.md", held::Action::Write, "# Trip\nDay one\n", "# Trip\nDay one\nDay two\n"},
      {"knowledge/Trip.md", held::Action::Delete, "# Trip\nDay one\n", "# Trip\nKept by the user\n"},
      {"dictionary.md", held::Action::Write, std::nullopt, "Plinva\n"},
  };
  auto file_of = [&](const std::string& path) { return dir_ / "memory" / path; };
  auto put = [&](const std::string& path, const std::optional<std::string>& text) {
    std::filesystem::remove(file_of(path));
    if (!text) return;
    std::filesystem::create_directories(file_of(path).parent_path());
    std::ofstream(file_of(path), std::ios::binary) << *text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.action == held::Action::Delete ? " delete" : " write"));
    put(c.path, c.shown);
    held::HeldChange change;
    change.path = c.path;
    change.action = c.action;
    change.text = c.action == held::Action::Write ? "model's text\n" : "";
    ASSERT_TRUE(held::hold(dir_, change));
    json listed = ok("list_held_memory_changes");
    ASSERT_EQ(listed.size(), 1u);
    const std::string id = listed[0]["id"];
    put(c.path, c.after);
    EXPECT_EQ(call("accept_held_memory_change", {{"id", id}, {"expectedRevision", listed[0]["currentRevision"]}}).error(),
              "MEMORY_REVISION_CONFLICT");
    EXPECT_EQ(test_support::slurp(file_of(c.path)), *c.after);
    // Shown again as it is now, it is the user's to accept.
    listed = ok("list_held_memory_changes");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["current"], *c.after);
    ok("accept_held_memory_change", {{"id", id}, {"expectedRevision", listed[0]["currentRevision"]}});
    if (c.action == held::Action::Delete) {
      EXPECT_FALSE(std::filesystem::exists(file_of(c.path)));
    } else {
      EXPECT_EQ(test_support::slurp(file_of(c.path)), "model's text\n");
    }
    EXPECT_TRUE(ok("list_held_memory_changes").empty());
    put(c.path, std::nullopt);
  }
}

TEST_F(MemoryCommandsTest, AttachmentUploadRoundTrip) {
  json start = ok("begin_knowledge_asset_upload",
                  {{"fileName", "clipboard.png"}, {"mediaType", "image/png"}, {"totalBytes", 9}, {"source", "paste"}});
  EXPECT_EQ(start["nextOffset"], 0);
  EXPECT_EQ(start["maxChunkBytes"], 4194304);
  std::string id = start["uploadId"];
  EXPECT_EQ(call("append_knowledge_asset_upload_chunk", {{"uploadId", id}, {"chunkBase64", "iVBORw=="}, {"offset", 2}})
                .error(),
            "Attachment chunk offset mismatch: expected 0, received 2");
  EXPECT_EQ(ok("append_knowledge_asset_upload_chunk", {{"uploadId", id}, {"chunkBase64", "iVBORw0KGgpB"}, {"offset", 0}}),
            json(nullptr));
  auto committed = call("commit_knowledge_asset_upload", {{"uploadId", id}});
  ASSERT_TRUE(committed) << committed.error();
  std::vector<std::string> keys;
  auto ordered = nlohmann::ordered_json::parse(*committed);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"displayName", "relativePath", "kind", "mimeType", "sizeBytes", "markdown"}));
  json asset = json::parse(*committed);
  EXPECT_EQ(asset["kind"], "image");
  EXPECT_EQ(asset["mimeType"], "image/png");
  EXPECT_EQ(asset["sizeBytes"], 9);
  std::string name = asset["displayName"];
  EXPECT_TRUE(name.starts_with("image-") && name.ends_with(".png")) << name;
  EXPECT_EQ(asset["markdown"], "![" + name + "](" + asset["relativePath"].get<std::string>() + ")");
  EXPECT_EQ(call("commit_knowledge_asset_upload", {{"uploadId", id}}).error(), "Attachment upload does not exist");

  EXPECT_EQ(ok("knowledge_asset_exists", {{"assetPath", asset["relativePath"]}}), json(true));
  EXPECT_EQ(ok("knowledge_asset_exists", {{"assetPath", "./assets/gone.png"}}), json(false));
  EXPECT_EQ(call("knowledge_asset_exists", {{"assetPath", "/etc/passwd"}}).error(),
            "Could not verify the attachment. Please add it again.");
  EXPECT_EQ(call("get_knowledge_asset_preview_data_url", {{"assetPath", asset["relativePath"]}}).error().rfind(
                "Failed to read image preview dimensions: ", 0),
            0u);
  EXPECT_EQ(ok("abort_knowledge_asset_upload", {{"uploadId", "0b5c7e5e-3f7a-4c55-9d0e-0d7a4d3b2a11"}}), json(nullptr));
  EXPECT_EQ(call("abort_knowledge_asset_upload", {{"uploadId", "0B5C7E5E-3F7A-4C55-9D0E-0D7A4D3B2A11"}}).error(),
            "Attachment upload id is not canonical");
}

}  // namespace
