// The assistant's system tools on the real X11 desktop: a GTK entry of
// another process written through the text_field tool, and a file put on
// the X11 clipboard as a file object by the clipboard tool.
#include <fstream>

#include "agent/registry.hpp"
#include "agent/tools/clipboard.hpp"
#include "app/agent_tool_host.hpp"
#include "platform/clipboard.hpp"
// X11 last: its macros would rename words of the headers above.
#include "support/x11_session.hpp"

namespace {

using test_support::wait_until;

class AgentToolsX11 : public test_support::X11Session {
 protected:
  AgentToolsX11() { with_bus_ = true; }
};

TEST_F(AgentToolsX11, TheTextFieldToolWritesIntoAnotherApplicationsEntryAndTheClipboardToolCopiesAFile) {
  start_helper();
  ASSERT_EQ(ask("set " + nlohmann::json("hello world").dump()), "ok");
  auto build = platform::x11::make_desktop(std::make_shared<rt::SystemClock>());
  ASSERT_FALSE(build.unavailable) << *build.unavailable;
  agent::types::ToolContext context;
  context.data_dir = dir_.path();
  context.app.tools = app_services::make_agent_tool_host({build.desktop, nullptr, nullptr, nullptr, nullptr, nullptr});
  auto registry = agent::build_registry();

  // The application registers with the accessibility bus as it starts.
  std::string seen;
  ASSERT_TRUE(wait_until([&] {
    auto read = registry->execute("text_field", {{"action", "read_all"}}, context);
    return read && (seen = read->output).find("hello world") != std::string::npos &&
           seen.find("method: Accessibility") != std::string::npos;
  })) << seen;
  auto written = registry->execute("text_field", {{"action", "replace_all"}, {"text", "Dear Ann, 你好"}}, context);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->output, "Replaced all text with 12 chars (verified in field)");
  EXPECT_EQ(entry_text(), "Dear Ann, 你好");

  auto file = dir_.path() / "report.pdf";
  std::ofstream(file) << "%PDF-1.4";
  auto copied = registry->execute("clipboard", {{"action", "write_file"}, {"path", file.string()}}, context);
  ASSERT_TRUE(copied) << copied.error();
  auto& board = *build.desktop.clipboard;
  std::optional<std::string> uris;
  ASSERT_TRUE(wait_until([&] {
    uris = board.item_data(0, std::string(agent::tools::clipboard::kFileUrlType));
    return uris.has_value();
  }));
  EXPECT_EQ(*uris, "file://" + std::filesystem::canonical(file).string() + "\r\n");
  EXPECT_EQ(board.item_data(0, std::string(agent::tools::clipboard::kGnomeCopiedFilesType)),
            "copy\nfile://" + std::filesystem::canonical(file).string());
  if (build.give_back) build.give_back();
}

}  // namespace
