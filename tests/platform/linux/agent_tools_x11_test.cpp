// The assistant's system tools on the real X11 desktop: a GTK entry of
// another process written through the text_field tool, and a file put on
// the X11 clipboard as a file object by the clipboard tool; the keyboard way
// into a field (no accessibility bus) keeping the user's selection, a write
// refused once another window is in front, and an xterm, whose program
// no read interrupts and no write reaches.
#include <fstream>

#include "support/desktop_session.hpp"

#include "agent/registry.hpp"
#include "agent/tools/clipboard.hpp"
#include "app/agent_tool_host.hpp"
#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "platform/key_tap.hpp"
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
  // The request was spoken in the helper's window.
  auto spoken_in = build.desktop.focus->frontmost_focus();
  ASSERT_TRUE(spoken_in) << spoken_in.error();
  context.request_focus = *spoken_in;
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

class TextFieldFallbackX11 : public test_support::X11Session {
 protected:
  void SetUp() override {
    X11Session::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_helper();
    if (IsSkipped()) return;
    build_ = platform::x11::make_desktop(std::make_shared<rt::SystemClock>());
    ASSERT_FALSE(build_.unavailable) << *build_.unavailable;
    context_.data_dir = dir_.path();
    context_.app.tools =
        app_services::make_agent_tool_host({build_.desktop, nullptr, nullptr, nullptr, nullptr, nullptr});
  }
  void TearDown() override {
    if (build_.give_back) build_.give_back();
    // Their X connections end before the server does.
    context_ = {};
    build_ = {};
    xterm_.reset();
    X11Session::TearDown();
  }
  Result<agent::types::ToolResult> call(nlohmann::json arguments) {
    return registry_->execute("text_field", std::move(arguments), context_);
  }
  std::optional<config::FocusInfo> front() {
    auto focus = build_.desktop.focus->frontmost_focus();
    return focus ? std::optional(*focus) : std::nullopt;
  }
  // An xterm whose shell notes every interrupt it gets in `interrupts_` and
  // copies what is typed (no line editing, no echo) to `typed_`; it holds the
  // focus once this returns.
  void start_xterm() {
    auto xterm = test_support::find_program("xterm");
    if (!xterm) GTEST_SKIP() << "xterm is not installed";
    const auto up = dir_.path() / "xterm.up";
    std::vector<std::string> env = session_->env();
    env.push_back("LC_ALL=C.UTF-8");
    xterm_ = std::make_unique<test_support::Child>(
        std::vector<std::string>{*xterm, "-u8", "-fa", "Monospace", "-title", "Terminal Job", "-e", "/bin/sh", "-c",
                                 "trap 'echo INT >> \"$0\"' INT; stty -icanon -echo; echo \"$WINDOWID\" > "
                                 "\"$0.window\"; : > \"$1\"; cat >> \"$2\"",
                                 interrupts_.string(), up.string(), typed_.string()},
        env, (dir_.path() / "xterm.log").string());
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(up); })) << test_support::slurp(dir_.path() / "xterm.log");
    const unsigned long window = std::stoul("0" + test_support::slurp(interrupts_.string() + ".window"));
    ASSERT_NE(window, 0ul);
    ASSERT_TRUE(x_->focus_when_viewable(window, test_support::kHangBound));
    ASSERT_TRUE(wait_until([&] { return build_.desktop.focus->frontmost_is_terminal(); }));
  }

  platform::x11::DesktopBuild build_;
  agent::types::ToolContext context_;
  std::shared_ptr<agent::tool_registry::ToolRegistry> registry_ = agent::build_registry();
  std::unique_ptr<test_support::Child> xterm_;
  std::filesystem::path interrupts_ = dir_.path() / "interrupts.txt";
  std::filesystem::path typed_ = dir_.path() / "typed.txt";
};

// Without accessibility the keyboard way reads a field: the user's selection
// and caret stay, so the replace_selection that follows changes "world"
// alone; once another window is in front, a write is refused and the field
// keeps its text.
TEST_F(TextFieldFallbackX11, ReadAllKeepsTheSelectionAndAWriteGoesOnlyToTheWindowSpokenIn) {
  ASSERT_EQ(ask("set " + nlohmann::json("hello world").dump()), "ok");
  ASSERT_EQ(ask("select 6 11"), "ok");
  context_.request_focus = front();
  ASSERT_TRUE(context_.request_focus);
  auto read = call({{"action", "read_all"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_NE(read->output.find("method: ClipboardFallback):\nworld\n"), std::string::npos) << read->output;
  EXPECT_EQ(ask("selection"), "selection 6 11");
  auto replaced = call({{"action", "replace_selection"}, {"text", "there"}});
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(wait_until([&] { return entry_text() == "hello there"; })) << entry_text();

  start_xterm();
  if (IsSkipped()) return;
  auto moved = call({{"action", "replace_all"}, {"text", "not here"}});
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("Nothing was written: the window in front")) << moved.error();
  EXPECT_EQ(entry_text(), "hello there");
}

// In an xterm the selection is read from the primary selection: no copy key
// reaches the terminal, whose Ctrl+Shift+C is the running program's Ctrl+C.
// Its whole text and every write are refused with the reason.
TEST_F(TextFieldFallbackX11, AnXTermsSelectionIsReadWithoutInterruptingItsProgram) {
  start_xterm();
  if (IsSkipped()) return;
  ASSERT_EQ(ask("primary " + nlohmann::json("make test").dump()), "ok");
  ASSERT_TRUE(x_->focus_when_viewable(std::stoul("0" + test_support::slurp(interrupts_.string() + ".window")),
                                      test_support::kHangBound));
  context_.request_focus = front();
  ASSERT_TRUE(context_.request_focus);
  auto& board = *build_.desktop.clipboard;
  ASSERT_TRUE(board.write_text("user text"));

  auto read = call({{"action", "read_selection"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->output.ends_with("method: ClipboardFallback):\nmake test")) << read->output;
  auto all = call({{"action", "read_all"}});
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().starts_with("The window in front is a terminal")) << all.error();
  auto typed = call({{"action", "insert_at_cursor"}, {"text", "echo hi\n"}});
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().starts_with("The window in front is a terminal")) << typed.error();

  // The copy key itself, as any caller might post it: it takes the selection
  // and sends the terminal nothing.
  ASSERT_TRUE(platform::input::send_key_with_flags(build_.desktop, platform::input::kKeycodeC,
                                                   platform::key_flags::kCommand));
  EXPECT_TRUE(wait_until([&] { return board.read_text() == std::optional<std::string>("make test"); }));
  // A key typed now reaches the program after anything sent before it: its
  // arrival shows the program still running and never interrupted.
  x_->tap(XK_z);
  EXPECT_TRUE(wait_until([&] { return test_support::slurp(typed_) == "z"; })) << test_support::slurp(typed_);
  EXPECT_EQ(test_support::slurp(interrupts_), "");
}

}  // namespace
