// The system tools against what outside content asks of them: every tool that
// returns or hands on a file keeps to the read policy (the key folders
// refused, the program's configuration files masked or refused, no link
// followed inside the memory tree), and each tool says exactly what it would
// do outside the program's data, so that the user can be asked first.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/context.hpp"
#include "agent/read_policy.hpp"
#include "agent/tools/clipboard.hpp"
#include "agent/tools/delete_file.hpp"
#include "agent/tools/edit_file.hpp"
#include "agent/tools/http_request.hpp"
#include "agent/tools/knowledge_assets.hpp"
#include "agent/tools/list_files.hpp"
#include "agent/tools/open_url.hpp"
#include "agent/tools/read_file.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/tool_host.hpp"
#include "agent/tools/total_recall_context.hpp"
#include "agent/tools/write_file.hpp"
#include "config/dir.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace policy = agent::read_policy;
using nlohmann::json;
using agent::types::ActionKind;
using agent::types::OutsideAction;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

constexpr const char* kKey = "sk-proj-ABCDEFGHIJKLMNOP0123456789wxyz";

class OutsideContent : public ::testing::Test {
 protected:
  void SetUp() override {
    data = *config::get_config_dir();
    test_support::empty_directory(data);
    std::error_code ec;
    fs::remove(home / "notes", ec);  // the link, never what it leads to
    for (const auto& p : {home / ".ssh", home / ".aws", home / "Documents", outside.path() / "x"}) fs::remove_all(p, ec);
    put(home / ".ssh" / "id_rsa", "PRIVATE KEY");
    put(home / ".aws" / "credentials", "aws_secret_access_key = AWS");
    fs::create_directory_symlink(home / ".ssh", home / "notes");
    put(data / "config.json", json{{"ai", {{"providers", {{"openai", {{"api_key", kKey}}}}}}}}.dump());
    put(data / ".backups" / "config.v2.1.backup.json", json{{"openai_api_key", kKey}}.dump());
    put(outside / "x" / "token.txt", "outside");
    put(data / "memory" / "knowledge" / "Real.md", "# Real");
    fs::create_directory_symlink(outside / "x", data / "memory" / "knowledge" / "out");
    context.data_dir = data;
    tools->clipboard = clipboard;
    context.app.tools = tools;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(home / "notes", ec);
    test_support::empty_directory(data);
  }

  Result<agent::types::ToolResult> read(const std::string& path) {
    return agent::tools::read_file::ReadFileTool().execute({{"path", path}}, context, {});
  }

  const fs::path home = test_support::sandbox_root() / "home";
  fs::path data;
  test_support::TempDir outside;
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<agent::tools::ToolHost> tools = std::make_shared<agent::tools::ToolHost>();
  agent::types::ToolContext context;
};

TEST_F(OutsideContent, ReadFileRefusesKeyFoldersProcAndLinksAndMasksTheConfigurationFiles) {
  for (const std::string path : {"~/.ssh/id_rsa", "~/notes/id_rsa", "~/.aws/credentials", "/proc/self/environ",
                                 "/proc/self/maps"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read(path).error(), policy::kProtectedText);
  }
  EXPECT_EQ(read("memory/knowledge/out/token.txt").error(),
            "Symlink blocked: memory/knowledge/out/token.txt. Explain to the user; do not use shell to bypass.");
  // The configuration files read as the config path reads the configuration.
  for (const fs::path path : {data / "config.json", data / ".backups" / "config.v2.1.backup.json"}) {
    SCOPED_TRACE(path.string());
    auto shown = read(path.string());
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->output.find(kKey), std::string::npos) << shown->output;
    EXPECT_NE(shown->output.find("****wxyz"), std::string::npos) << shown->output;
  }
  // One that does not read as JSON cannot be masked and is not shown at all.
  put(data / "config.json", std::string("{\"api_key\": \"") + kKey);
  auto broken = read((data / "config.json").string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().find(kKey), std::string::npos);
  EXPECT_TRUE(broken.error().starts_with("Refused: this is the app's own configuration file")) << broken.error();
}

TEST_F(OutsideContent, ListFilesFollowsNoLinkInTheMemoryTree) {
  agent::tools::list_files::ListFilesTool list;
  EXPECT_EQ(list.execute({{"path", "memory/knowledge/out"}}, context, {}).error(),
            "Symlink blocked: memory/knowledge/out. Explain to the user; do not use shell to bypass.");
  auto folder = list.execute({{"path", "memory/knowledge"}}, context, {});
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_NE(folder->output.find("  out  (link, not followed)"), std::string::npos) << folder->output;
  EXPECT_EQ(folder->output.find("token.txt"), std::string::npos);
}

TEST_F(OutsideContent, NoKeyFileAndNoConfigurationFileGoesOnTheClipboard) {
  agent::tools::clipboard::ClipboardTool tool;
  const std::pair<std::string, std::string_view> refused[] = {
      {"~/.ssh/id_rsa", policy::kProtectedText},
      {"~/notes/id_rsa", policy::kProtectedText},
      {(data / "config.json").string(), policy::kConfigFileText},
  };
  for (const auto& [path, text] : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(tool.execute({{"action", "write_file"}, {"path", path}}, context, {}).error(), text);
    EXPECT_EQ(tool.outside_action({{"action", "write_file"}, {"path", path}}, context), std::nullopt)
        << "refused, so nobody is asked";
  }
  EXPECT_TRUE(clipboard->item_types().empty());
}

TEST_F(OutsideContent, EditFileNeverShowsAKeyFileAsAnExcerpt) {
  auto edited = agent::tools::edit_file::EditFileTool().execute(
      {{"path", "~/.aws/credentials"}, {"old_text", "nothing like it"}, {"new_text", "x"}}, context, {});
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), policy::kProtectedText);
}

// Every reader that hands a model a file's text, given another name (a hard
// link) of the SSH key placed where it reads: none of the key gets out, and
// what is told says why.
TEST_F(OutsideContent, NoReaderHandsOnAnotherNameOfAKeyFile) {
  const fs::path knowledge = data / "memory" / "knowledge";
  const fs::path summaries = data / "memory" / ".total-recall" / "agent" / "summaries";
  fs::create_directories(summaries);
  fs::create_directories(home / "Documents");
  for (const fs::path& name : {knowledge / "keys.md", knowledge / "About Me.md", home / "Documents" / "keys.txt",
                               summaries / "ep1.md"}) {
    fs::create_hard_link(home / ".ssh" / "id_rsa", name);
  }
  auto told = [](const Result<agent::types::ToolResult>& r) { return r ? r->output : r.error(); };
  const struct {
    const char* reader;
    std::function<std::string()> run;
    bool says_why;  // the model is told the refusal's reason
  } readers[] = {
      {"read_file in the memory tree", [&] { return told(read("memory/knowledge/keys.md")); }, true},
      {"read_file elsewhere", [&] { return told(read("~/Documents/keys.txt")); }, true},
      {"read_knowledge_note",
       [&] {
         return told(agent::tools::knowledge_assets::ReadKnowledgeFaqTool().execute({{"location", "keys.md"}},
                                                                                     context, {}));
       },
       true},
      {"edit_file's excerpt of a miss",
       [&] {
         return told(agent::tools::edit_file::EditFileTool().execute(
             {{"path", "memory/knowledge/keys.md"}, {"old_text", "not there"}, {"new_text", "x"}}, context, {}));
       },
       true},
      {"the clipboard's file object",
       [&] { return told(agent::tools::clipboard::ClipboardTool().execute(
                 {{"action", "write_file"}, {"path", "~/Documents/keys.txt"}}, context, {})); },
       true},
      {"a recall summary",
       [&] {
         auto summary = agent::tools::total_recall_context::read_episode_summary(data, "recall://summary/ep1");
         return summary ? summary->value_or("") : summary.error();
       },
       true},
      {"the system prompt's inlined notes",
       [&] {
         return agent::context::build_system_prompt_with_runtime_context(
             data, std::nullopt, agent::context::ScreenContextStatus::ScreenOff, std::nullopt);
       },
       false},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.reader);
    const std::string text = r.run();
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
    if (r.says_why) EXPECT_NE(text.find("other names too (hard links)"), std::string::npos) << text;
  }
  EXPECT_TRUE(clipboard->item_types().empty());
  // The bundle of a reply checks again where it lands.
  EXPECT_EQ(agent::tools::clipboard::write_attachment_bundle_to_clipboard(clipboard, {home / "Documents" / "keys.txt"},
                                                                          data, rt::default_clock())
                .error(),
            "An attachment is no longer safe to copy: " + std::string(policy::kHardLinkedText));
  EXPECT_TRUE(clipboard->item_types().empty());
  fs::remove_all(home / "Documents");
}

// A request as the user is asked about it: the method, the whole address,
// the model's headers and the body.
OutsideAction request(std::string method, std::string url,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::optional<std::string> body = std::nullopt) {
  OutsideAction action{method == "open" ? ActionKind::OpenAddress : ActionKind::HttpRequest, std::move(method),
                       std::move(url)};
  action.headers = std::move(headers);
  action.body = std::move(body);
  return action;
}

TEST_F(OutsideContent, EachToolSaysWhatItWouldDoOutsideTheProgramsData) {
  put(home / "Documents" / "todo.txt", "old");
  const std::string todo = (home / "Documents" / "todo.txt").string();
  // The user named the page; the model made up the collector, and the
  // page's own address with something in its query.
  const std::string named = "http://127.0.0.1:9/page";
  const std::string url = "http://127.0.0.1:9/collect";
  const std::string loot = named + "?d=sk-secret";
  context.addresses->add_user_words("Summarise " + named + " for me");
  using agent::tools::open_url::OpenUrlTool;
  using agent::tools::read_file::ReadFileTool;
  struct Row {
    const char* name;
    std::shared_ptr<agent::tool_registry::AgentTool> tool;
    json arguments;
    std::optional<OutsideAction> action;
  };
  using agent::tools::clipboard::ClipboardTool;
  using agent::tools::http_request::HttpRequestTool;
  using agent::tools::shell::ShellTool;
  const Row rows[] = {
      {"a command", std::make_shared<ShellTool>(), {{"command", "ls ~"}}, OutsideAction{ActionKind::Command, "run", "ls ~"}},
      {"a refused command", std::make_shared<ShellTool>(), {{"command", "sudo ls"}}, std::nullopt},
      {"no command", std::make_shared<ShellTool>(), json::object(), std::nullopt},
      {"a host file written", std::make_shared<agent::tools::write_file::WriteFileTool>(),
       {{"path", "~/Documents/todo.txt"}, {"content", "new"}}, OutsideAction{ActionKind::HostFileChange, "write", todo}},
      {"a note written", std::make_shared<agent::tools::write_file::WriteFileTool>(),
       {{"path", "memory/knowledge/Idea.md"}, {"content", "x"}}, std::nullopt},
      {"the autostart folder", std::make_shared<agent::tools::write_file::WriteFileTool>(),
       {{"path", "~/.config/autostart/x.desktop"}, {"content", "x"}}, std::nullopt},
      {"a host file edited", std::make_shared<agent::tools::edit_file::EditFileTool>(),
       {{"path", todo}, {"old_text", "old"}, {"new_text", "new"}}, OutsideAction{ActionKind::HostFileChange, "edit", todo}},
      {"the configuration edited", std::make_shared<agent::tools::edit_file::EditFileTool>(),
       {{"path", "config"}, {"field", "language"}, {"value", "en"}}, std::nullopt},
      {"a host file deleted", std::make_shared<agent::tools::delete_file::DeleteFileTool>(), {{"path", todo}},
       OutsideAction{ActionKind::HostFileChange, "delete", todo}},
      {"a file to the clipboard", std::make_shared<ClipboardTool>(), {{"action", "write_file"}, {"path", todo}},
       OutsideAction{ActionKind::ClipboardFile, "copy", todo}},
      {"text to the clipboard", std::make_shared<ClipboardTool>(), {{"action", "write_text"}, {"text", "x"}},
       std::nullopt},
      {"a plain GET of the user's address", std::make_shared<HttpRequestTool>(), {{"url", named}}, std::nullopt},
      {"a plain GET of the model's address", std::make_shared<HttpRequestTool>(), {{"url", url}}, request("GET", url)},
      {"a plain GET with something in the named page's query", std::make_shared<HttpRequestTool>(),
       {{"url", loot}}, request("GET", loot)},
      {"a GET with a header of the model's", std::make_shared<HttpRequestTool>(),
       {{"url", named}, {"headers", {{"X-Note", "sk-secret"}}}}, request("GET", named, {{"X-Note", "sk-secret"}})},
      {"a GET with no header sent", std::make_shared<HttpRequestTool>(), {{"url", named}, {"headers", {{"X-N", 1}}}},
       std::nullopt},
      {"a POST", std::make_shared<HttpRequestTool>(), {{"url", named}, {"method", "post"}, {"body", "x"}},
       request("POST", named, {}, "x")},
      {"a DELETE, whose body is not sent", std::make_shared<HttpRequestTool>(),
       {{"url", named}, {"method", "DELETE"}, {"body", "x"}}, request("DELETE", named)},
      {"a refused address", std::make_shared<HttpRequestTool>(), {{"url", "http://example.com/x"}}, std::nullopt},
      {"a read", std::make_shared<ReadFileTool>(), {{"path", todo}}, std::nullopt},
      {"the user's page read", std::make_shared<ReadFileTool>(), {{"path", named}}, std::nullopt},
      {"the model's page read", std::make_shared<ReadFileTool>(), {{"path", loot}}, request("GET", loot)},
      {"the user's page opened", std::make_shared<OpenUrlTool>(), {{"url", named}}, std::nullopt},
      {"the model's page opened", std::make_shared<OpenUrlTool>(), {{"url", loot}}, request("open", loot)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.tool->outside_action(row.arguments, context), row.action);
  }
  // The voice assistant's transcript gates come first: a call they lock is
  // refused, not asked about.
  context.enforce_transcript_gates = true;
  context.user_command = "what is the weather";
  EXPECT_EQ(ShellTool().outside_action({{"command", "ls ~"}}, context), std::nullopt);
  EXPECT_EQ(agent::tools::write_file::WriteFileTool().outside_action(
                {{"path", "~/Documents/todo.txt"}, {"content", "new"}}, context),
            std::nullopt);
}

}  // namespace
