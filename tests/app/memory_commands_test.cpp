// The memory, skill and attachment commands as a page calls them.
#include "app/memory_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/dir.hpp"
#include "config/store/app_state.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

class MemoryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(*config::get_config_dir());
    dir_ = *config::get_config_dir();
    host_.state = &state_;
    host_.emit = [this](std::string_view event) { events_.emplace_back(event); };
  }

  Result<std::string> call(std::string_view command, const json& args = json::object()) {
    auto answered = memory_commands::handle(command, args.dump(), host_);
    EXPECT_TRUE(answered) << command;
    return answered ? *answered : fail("not handled");
  }

  json ok(std::string_view command, const json& args = json::object()) {
    auto answered = call(command, args);
    EXPECT_TRUE(answered) << command << ": " << (answered ? "" : answered.error());
    return answered ? json::parse(*answered) : json();
  }

  std::filesystem::path dir_;
  config::AppState state_ = config::AppState::create();
  memory_commands::Host host_;
  std::vector<std::string> events_;
};

TEST_F(MemoryCommandsTest, ArgumentsAreDecodedWithTheDispatchTexts) {
  EXPECT_FALSE(memory_commands::handle("get_config", "{}", host_));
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
  host_.state = nullptr;
  EXPECT_EQ(call("get_skills").error(),
            "state not managed for field `state` on command `get_skills`. You must call `.manage()` before using this "
            "command");
}

TEST_F(MemoryCommandsTest, NotesAndCoreMemoryAnnounceEveryChange) {
  json style = ok("get_core_memory", {{"memoryType", "style"}});
  EXPECT_EQ(style["meta"]["type"], "style");
  EXPECT_EQ(style["content"], "");
  EXPECT_EQ(style["revision"].get<std::string>().size(), 64u);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(call("save_core_memory_content", {{"memoryType", "note"}, {"content", "x"}}).error(),
            "Memory type Note does not have a fixed filename");
  EXPECT_TRUE(events_.empty());

  json note = ok("create_note", {{"title", "Trip"}});
  EXPECT_EQ(note["meta"]["id"], "Trip");
  EXPECT_EQ(events_, (std::vector<std::string>{"memory-changed"}));
  json saved = ok("save_note_with_metadata", {{"id", "Trip"}, {"content", "Day one"}, {"description", "Plan"},
                                              {"expectedRevision", note["revision"]}});
  EXPECT_EQ(saved["meta"]["description"], "Plan");
  EXPECT_EQ(call("save_note_with_metadata", {{"id", "Trip"}, {"content", "x"}, {"expectedRevision", note["revision"]}})
                .error(),
            "MEMORY_REVISION_CONFLICT");
  EXPECT_EQ(events_.size(), 2u);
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
  EXPECT_EQ(events_.size(), 4u);

  EXPECT_EQ(ok("list_memory_learning_history", {{"target", "knowledge"}, {"title", "Tokyo"}}), json::array());
  EXPECT_EQ(call("list_memory_learning_history", {{"target", "knowledge"}, {"title", "  "}}).error(),
            "Knowledge write history is missing a name");
  EXPECT_EQ(call("list_memory_learning_history", {{"target", "Me"}}).error(), "Unknown memory write history type");
}

TEST_F(MemoryCommandsTest, SkillCommandsRefreshTheSharedList) {
  json listed = ok("get_skills");
  for (const auto& s : listed) EXPECT_NE(s["name"], "Light Cleanup");
  auto held = state_.skills->get();
  EXPECT_TRUE(std::any_of(held.begin(), held.end(), [](const auto& s) { return s.name == "Light Cleanup"; }));

  json skill = {{"name", "AI Draft"}, {"description", "d"}, {"content", "c"}, {"scope", "voice_assistant"},
                {"enabled", true}, {"source", "user"}};
  EXPECT_EQ(call("save_skill", {{"skill", skill}}).error(), "「AI Draft」是内置技能名称，不能使用");
  skill["name"] = "Translate";
  EXPECT_EQ(ok("save_skill", {{"skill", skill}}), json(nullptr));
  held = state_.skills->get();
  EXPECT_TRUE(held.back().name == "Translate" && held.back().enabled);
  EXPECT_EQ(ok("toggle_skill", {{"name", "Translate"}, {"scope", "voice_assistant"}, {"enabled", false}}), json(nullptr));
  EXPECT_FALSE(state_.skills->get().back().enabled);
  EXPECT_EQ(call("toggle_skill", {{"name", "Deep Cleanup"}, {"scope", "voice_input"}, {"enabled", false}}).error(),
            "「Deep Cleanup」是默认技能，不能切换状态");
  EXPECT_EQ(call("delete_skill", {{"name", "a/b"}, {"scope", "voice_assistant"}}).error(), "Skill name cannot contain '/'");
  EXPECT_EQ(ok("delete_skill", {{"name", "Translate"}, {"scope", "voice_assistant"}}), json(nullptr));
  held = state_.skills->get();
  EXPECT_TRUE(std::none_of(held.begin(), held.end(), [](const auto& s) { return s.name == "Translate"; }));
}

TEST_F(MemoryCommandsTest, UserDictionaryIsSavedWholeAndServedFromMemory) {
  EXPECT_EQ(ok("get_user_dictionary"), json::array());
  json entries = json::array({{{"id", "1"}, {"term", "Plinva"}}, {{"id", "2"}, {"term", "k8s"}, {"replacement", "Kubernetes"}}});
  EXPECT_EQ(ok("save_user_dictionary", {{"entries", entries}}), json(nullptr));
  EXPECT_EQ(test_support::slurp(dir_ / "dictionary.json"),
            "[\n  {\n    \"id\": \"1\",\n    \"term\": \"Plinva\"\n  },\n  {\n    \"id\": \"2\",\n    \"term\": "
            "\"k8s\",\n    \"replacement\": \"Kubernetes\"\n  }\n]");
  EXPECT_EQ(ok("get_user_dictionary"), entries);
  EXPECT_EQ(call("save_user_dictionary", {{"entries", json::array({{{"id", "3"}}})}}).error().rfind(
                "invalid args `entries` for command `save_user_dictionary`: missing field `term`", 0),
            0u);
  EXPECT_EQ(state_.dictionary->get().size(), 2u);
  EXPECT_EQ(ok("save_user_dictionary", {{"entries", json::array()}}), json(nullptr));
  EXPECT_EQ(test_support::slurp(dir_ / "dictionary.json"), "[]");
  EXPECT_TRUE(state_.dictionary->get().empty());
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
