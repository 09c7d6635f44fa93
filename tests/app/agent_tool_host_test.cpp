// The assistant's system tools over the program's tool host on the in-memory
// desktop: what a scripted run's tool calls do to the focused field and the
// clipboard of another application.
#include "app/agent_tool_host.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/registry.hpp"
#include "agent/tools/clipboard.hpp"
#include "agent/tools/edit_file.hpp"
#include "config/dir.hpp"
#include "config/store/app_state.hpp"
#include "config/store/migration.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/opener.hpp"
#include "platform/screen_capture.hpp"
#include "rt/clock.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using platform::fake::FakeClipboard;
using platform::fake::FakeDesktop;

struct AgentToolHost : ::testing::Test {
  void SetUp() override {
    fake.clipboard->set_items({{FakeClipboard::Entry{std::string(platform::kPlainTextType), "user text", std::nullopt}}});
    fake.field->set_value("hello world", 6, 5);
    context.data_dir = dir.path();
    context.app.clock = fake.clock;
    context.app.tools = app_services::make_agent_tool_host({fake.desktop(), opener, nullptr, nullptr, nullptr});
    // The request was spoken in the window that is in front.
    if (auto focus = fake.focus->frontmost_focus()) context.request_focus = *focus;
  }
  Result<agent::types::ToolResult> call(const std::string& tool, json arguments) {
    return registry->execute(tool, std::move(arguments), context);
  }
  FakeDesktop fake;
  std::shared_ptr<platform::fake::FakeOpener> opener = std::make_shared<platform::fake::FakeOpener>();
  test_support::TempDir dir;
  agent::types::ToolContext context;
  std::shared_ptr<agent::tool_registry::ToolRegistry> registry = agent::build_registry();
};

TEST_F(AgentToolHost, TheVoiceAssistantRegistryHoldsTheSystemTools) {
  for (const char* name : {"read_file", "clipboard", "shell", "text_field", "http_request", "open_url", "plan"})
    EXPECT_TRUE(registry->contains(name)) << name;
}

TEST_F(AgentToolHost, WritesIntoTheFocusedFieldAndReadsItBack) {
  auto written = call("text_field", {{"action", "replace_all"}, {"text", "Dear Ann"}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->output, "Replaced all text with 8 chars (verified in field)");
  EXPECT_EQ(fake.field->value(), "Dear Ann");
  auto read = call("text_field", {{"action", "read_all"}});
  EXPECT_TRUE(read->output.ends_with("method: Accessibility):\nDear Ann")) << read->output;
  EXPECT_EQ(fake.clipboard->read_text(), "user text");
}

TEST_F(AgentToolHost, WithoutAccessibilityTheFallbackPastesAndGivesTheClipboardBack) {
  fake.accessibility->set_focused(nullptr, -25204);
  auto inserted = call("text_field", {{"action", "insert_at_cursor"}, {"text", "!"}});
  ASSERT_TRUE(inserted) << inserted.error();
  EXPECT_EQ(fake.field->value(), "hello !");
  // No accessibility read: the write cannot be checked, and says so.
  EXPECT_NE(inserted->output.find("write not verifiable: passive read-back unavailable"), std::string::npos)
      << inserted->output;
  EXPECT_EQ(fake.clipboard->read_text(), "user text");
  auto info = call("text_field", {{"action", "get_info"}});
  EXPECT_NE(info->output.find("Method: ClipboardFallback"), std::string::npos);
}

// A field without accessibility that ignores select-all: the fallback copies
// only the selection, and the model is told the rest of the field is unknown.
TEST_F(AgentToolHost, ASelectionOnlyReadIsNotPassedOffAsTheWholeField) {
  fake.accessibility->set_focused(nullptr, -25204);
  fake.field->set_ignores_select_all(true);
  auto read = call("text_field", {{"action", "read_all"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->output.starts_with("Only the selection could be read, not the full text (5 chars")) << read->output;
  EXPECT_NE(read->output.find("method: ClipboardFallback):\nworld\n"), std::string::npos) << read->output;
  EXPECT_EQ(read->preview, "0 chars total");
  EXPECT_EQ(fake.field->value(), "hello world");
  EXPECT_EQ(fake.clipboard->read_text(), "user text");
}

TEST_F(AgentToolHost, CopiesAFileObjectAndOpensAnAddress) {
  auto file = dir.path() / "report.pdf";
  std::ofstream(file) << "%PDF";
  // The bundle's limit waits for real work, which a virtual clock would skip past.
  context.app.clock = std::make_shared<rt::ManualClock>();
  auto copied = call("clipboard", {{"action", "write_file"}, {"path", file.string()}});
  ASSERT_TRUE(copied) << copied.error();
  auto items = fake.clipboard->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0][0].type, agent::tools::clipboard::kFileUrlType);
  EXPECT_TRUE(items[0][0].data.ends_with("/report.pdf\r\n"));
  // An address, so that no name is looked up.
  ASSERT_TRUE(call("open_url", {{"url", "https://93.184.216.34/a"}}));
  EXPECT_EQ(opener->calls(), std::vector<std::string>{"open https://93.184.216.34/a"});
}

// edit_file's configuration edit goes through the store's own transaction:
// written to config.json and in force; a field it may not change is refused.
TEST_F(AgentToolHost, EditFileSetsAConfigurationFieldThroughTheStore) {
  auto config_dir = config::get_config_dir();
  ASSERT_TRUE(config_dir) << config_dir.error();
  test_support::empty_directory(*config_dir);
  auto state = config::AppState::create();
  config::load_config_at_startup(state, nullptr);
  context.app.tools = app_services::make_agent_tool_host({fake.desktop(), opener, &state, nullptr, nullptr});
  agent::tools::edit_file::EditFileTool tool;
  auto edited = tool.execute({{"path", "config"}, {"field", "language"}, {"value", "ja"}}, context, {});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->output, "Config updated: language = \"ja\"");
  EXPECT_EQ(json::parse(test_support::slurp(*config_dir / "config.json"))["language"], "ja");
  EXPECT_EQ(state.config_snapshot().language, "ja");
  auto refused = tool.execute({{"path", "config"}, {"field", "theme"}, {"value", "dark"}}, context, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Config field 'theme' is not editable.")) << refused.error();
}

// The capture's own words reach the model behind one "Screenshot failed: ".
TEST_F(AgentToolHost, AFailedScreenshotSaysWhyOnce) {
  context.app.tools = app_services::make_agent_tool_host(
      {fake.desktop(), opener, nullptr, nullptr, nullptr, platform::unavailable_screen_capture()});
  auto shot = call("read_file", {{"path", "screenshot"}});
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(),
            "Screenshot failed: Failed to list ScreenCaptureKit shareable content: Screen capture is not available on "
            "this desktop");
}

}  // namespace
