#include "agent/tools/text_field.hpp"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tools/tool_host.hpp"
#include "rt/clock.hpp"
#include "support/wait.hpp"

namespace {

namespace tf = agent::tools::text_field;
using agent::tools::FieldContent;
using nlohmann::json;

// A field that keeps its text; `accept_writes` off makes it a field that
// takes a write without changing.
struct ScriptedField {
  std::string text;
  std::optional<std::string> selection;
  bool accept_writes = true;
  bool passive_fails = false;
  bool full_unreadable = false;  // the way in could read only the selection
  std::string method = "Accessibility";

  std::shared_ptr<agent::tools::TextFieldAccess> access() {
    auto a = std::make_shared<agent::tools::TextFieldAccess>();
    auto content = [this](bool full) {
      full = full && !full_unreadable;
      return Result<FieldContent>(FieldContent{0, "Editor", full ? std::optional(text) : std::nullopt, selection, true, method});
    };
    a->read_selection = [content] { return content(false); };
    a->read_all = [content] { return content(true); };
    a->get_info = [this] { return Result<FieldContent>(FieldContent{{}, "Editor", {}, {}, true, method}); };
    a->passive_read_all = [this, content]() -> Result<FieldContent> {
      if (passive_fails) return std::unexpected(std::string("no focused element"));
      return content(true);
    };
    auto write = [this](std::string_view t) -> Status {
      if (accept_writes) text = std::string(t);
      return {};
    };
    a->replace_selection = write;
    a->replace_all = write;
    a->insert_at_cursor = write;
    return a;
  }
};

struct TextFieldTool : ::testing::Test {
  void SetUp() override {
    host->text_field = field.access();
    host->frontmost_focus = [this]() -> Result<config::FocusInfo> {
      if (!front) return std::unexpected(std::string("no focused window"));
      return *front;
    };
    context.app.tools = host;
    context.app.clock = clock;
    context.request_focus = spoken_in;
  }
  static config::FocusInfo window(std::string app, std::uint32_t id) {
    config::FocusInfo f;
    f.app_name = std::move(app);
    f.window_id = id;
    return f;
  }
  config::FocusInfo spoken_in = window("Editor", 7);
  std::optional<config::FocusInfo> front = spoken_in;
  // Runs the call while advancing the manual clock over the read-back wait.
  Result<agent::types::ToolResult> run(json arguments, bool writes = false) {
    auto pending = std::async(std::launch::async, [&] { return tf::TextFieldTool().execute(arguments, context, {}); });
    if (writes) {
      if (clock->wait_for_sleepers(1, test_support::kHangBound)) clock->advance(tf::kReadBackDelay);
    }
    return pending.get();
  }
  ScriptedField field;
  std::shared_ptr<agent::tools::ToolHost> host = std::make_shared<agent::tools::ToolHost>();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  agent::types::ToolContext context;
};

TEST(TextFieldNormalize, TypographyAndSpacing) {
  EXPECT_EQ(tf::normalize_for_verification("  \u201Cquoted\u201D \u2014 it\u2019s\n\n  ok\u2015 "), "\"quoted\" - it's ok\u2015");
  std::string out;
  tf::normalize_typographic_chars("\u2013\u2018\u201A", out);
  EXPECT_EQ(out, "-'\u201A");
}

TEST_F(TextFieldTool, ArgumentsAndActions) {
  EXPECT_EQ(run(json::object()).error(), "Missing required parameter: action");
  EXPECT_EQ(run({{"action", 3}}).error(), "Missing required parameter: action");
  EXPECT_EQ(run({{"action", "READ_ALL"}}).error(),
            "Unknown action 'READ_ALL'. Must be one of: read_selection, read_all, replace_selection, replace_all, "
            "insert_at_cursor, get_info.");
  EXPECT_EQ(run({{"action", "replace_all"}, {"text", 5}}).error(), "Missing required parameter 'text' for replace_all");
}

TEST_F(TextFieldTool, ReadsDescribeTheField) {
  field.text = "一二三四五六七八九十";
  field.selection = "三四";
  auto all = run({{"action", "read_all"}});
  EXPECT_EQ(all->output,
            "Full text (10 chars, app: Editor, editable: true, method: Accessibility (selection: 2 chars)):\n一二三四五六七八九十");
  EXPECT_EQ(all->preview, "10 chars total");
  EXPECT_EQ(run({{"action", "read_selection"}})->output, "Selected text (2 chars, app: Editor, method: Accessibility):\n三四");
  field.selection.reset();
  field.method = "ClipboardFallback";
  EXPECT_EQ(run({{"action", "read_selection"}})->output, "No text selected (app: Editor, method: ClipboardFallback)");
  auto info = run({{"action", "get_info"}});
  EXPECT_EQ(info->output, "App: Editor\nEditable: true\nMethod: ClipboardFallback");
  EXPECT_EQ(info->preview, "Editor (editable)");
}

// Only a selection came back: the answer must not read as the field's whole
// text (nor as an empty field), or the model's replace_all wipes the rest.
TEST_F(TextFieldTool, ReadAllWithOnlyTheSelectionSaysTheFullTextIsUnknown) {
  field.text = "Dear Ann, the report is late.";
  field.selection = "Ann";
  field.method = "ClipboardFallback";
  field.full_unreadable = true;
  auto all = run({{"action", "read_all"}});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->output,
            "Only the selection could be read, not the full text (3 chars, app: Editor, editable: true, method: "
            "ClipboardFallback):\nAnn\nThe rest of the field is unknown: replace_all would remove it too. Use "
            "replace_selection to change the selected text.");
  EXPECT_EQ(all->preview, "0 chars total");
  EXPECT_EQ(all->output.find("Full text"), std::string::npos);
  EXPECT_EQ(all->output.find("is empty"), std::string::npos);

  field.selection.reset();
  EXPECT_EQ(run({{"action", "read_all"}})->output, "Text field is empty (app: Editor, method: ClipboardFallback)");
}

TEST_F(TextFieldTool, WritesAreReadBackAfterTheWait) {
  field.text = "old";
  auto verified = run({{"action", "replace_all"}, {"text", "\u201CHi\u201D  there\n"}}, true);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->output, "Replaced all text with 12 chars (verified in field)");
  auto spaces = run({{"action", "insert_at_cursor"}, {"text", "   "}});
  EXPECT_EQ(spaces->output, "Inserted 3 chars at cursor (write not verifiable: whitespace-only text)");
  field.passive_fails = true;
  auto unread = run({{"action", "replace_selection"}, {"text", "x"}}, true);
  EXPECT_EQ(unread->output, "Replaced selection with 1 chars (write not verifiable: passive read-back unavailable: no focused element)");
  field.passive_fails = false;
  field.accept_writes = false;
  field.text = "kept text";
  auto rejected = run({{"action", "replace_all"}, {"text", std::string(200, 'z')}}, true);
  ASSERT_TRUE(rejected) << "a write that went through is not failed";
  EXPECT_TRUE(rejected->output.starts_with("Replaced all text with 200 chars (warning: Write reported success but the "
                                           "text is NOT in the focused field (field now has 9 chars)."))
      << rejected->output;
  EXPECT_EQ(rejected->preview, "Replaced all: " + std::string(30, 'z') + "...");
}

// What the model types into another application carries nothing that draws
// as nothing: each of the three writes puts in the text as it reads.
TEST_F(TextFieldTool, AWriteCarriesNothingHiddenIntoTheField) {
  for (const char* action : {"replace_all", "replace_selection", "insert_at_cursor"}) {
    SCOPED_TRACE(action);
    field.text = "old";
    auto written = run({{"action", action}, {"text", "Thanks!\u200B\U000E0073\U000E006B\u2064 \u2764\uFE0F"}}, true);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(field.text, "Thanks! \u2764\uFE0F");
    EXPECT_NE(written->output.find("(verified in field)"), std::string::npos) << written->output;
  }
}

// A write goes only into the window the request was spoken in: a window
// that came to the front meanwhile, or one that cannot be told, gets nothing.
TEST_F(TextFieldTool, WritesOnlyIntoTheWindowTheRequestWasSpokenIn) {
  field.text = "mine";
  const std::pair<std::optional<config::FocusInfo>, std::string> moved[] = {
      {window("Tk", 9),
       "Nothing was written: the window in front (Tk) is not the one the request was spoken in (Editor); the user has "
       "moved on. Tell the user via respond(notify) instead."},
      {window("Editor", 8),
       "Nothing was written: the window in front (Editor) is not the one the request was spoken in (Editor); the user "
       "has moved on. Tell the user via respond(notify) instead."},
      {std::nullopt,
       "Nothing was written: the window in front could not be confirmed to be the one the request was spoken in. Tell "
       "the user via respond(notify) instead."},
  };
  for (const auto& [now, error] : moved) {
    front = now;
    for (const char* action : {"replace_selection", "replace_all", "insert_at_cursor"}) {
      auto result = run({{"action", action}, {"text", "theirs"}});
      ASSERT_FALSE(result) << action;
      EXPECT_EQ(result.error(), error) << action;
    }
  }
  EXPECT_EQ(field.text, "mine");
  // Reads do not change the field and stay open.
  EXPECT_TRUE(run({{"action", "read_all"}}));
  front = spoken_in;
  context.request_focus.reset();
  EXPECT_FALSE(run({{"action", "insert_at_cursor"}, {"text", "x"}}));
  EXPECT_EQ(field.text, "mine");
}

}  // namespace
