#include "input/text_field_access/text_field_access.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/edition.hpp"
#include "base/logging.hpp"
#include "input/text_field_access/accessibility.hpp"
#include "input/text_field_access/clipboard_fallback.hpp"
#include "platform/input.hpp"
#include "platform/fake/fake_desktop.hpp"

using namespace std::chrono_literals;
using platform::fake::FakeClipboard;
using platform::fake::FakeDesktop;
using text_field_access::AccessMethod;
namespace tfa = text_field_access;

namespace {

constexpr int kCannotComplete = -25204;

const std::string kText(platform::kPlainTextType);

std::vector<FakeClipboard::Item> user_clipboard() {
  return {{FakeClipboard::Entry{kText, "user text", std::nullopt},
           FakeClipboard::Entry{"public.rtf", "{\\rtf1 user}", std::nullopt}}};
}

struct TextFieldTest : ::testing::Test {
  FakeDesktop fake;
  platform::Desktop desktop = fake.desktop();

  void SetUp() override {
    fake.clipboard->set_items(user_clipboard());
    fake.field->set_value("hello world", 6, 5);  // "world" selected
  }
  // An application without Accessibility support: keystrokes still reach the field.
  void without_accessibility() { fake.accessibility->set_focused(nullptr, kCannotComplete); }
  void expect_user_clipboard() {
    EXPECT_EQ(fake.clipboard->read_text(), "user text");
    EXPECT_EQ(fake.clipboard->item_data(0, "public.rtf"), "{\\rtf1 user}");
  }
};

TEST_F(TextFieldTest, AccessibilityReadsWithoutTouchingTheClipboard) {
  auto sel = tfa::read_selection(desktop);
  ASSERT_TRUE(sel) << sel.error();
  EXPECT_EQ(sel->method, AccessMethod::Accessibility);
  EXPECT_EQ(sel->selected_text, "world");
  EXPECT_EQ(sel->cursor_position, 6u);
  EXPECT_FALSE(sel->text);
  EXPECT_TRUE(sel->editable);
  EXPECT_EQ(sel->app_name, "TextEdit");

  auto all = tfa::read_all(desktop);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->text, "hello world");
  EXPECT_EQ(all->selected_text, "world");

  fake.field->set_selected_text_attribute(false);
  fake.field->set_range_readable(false);
  sel = tfa::read_selection(desktop);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->method, AccessMethod::Accessibility);
  EXPECT_FALSE(sel->selected_text);
  EXPECT_FALSE(sel->cursor_position);

  EXPECT_TRUE(fake.input->posted().empty());
  EXPECT_EQ(fake.clipboard->clears(), 0);
}

TEST_F(TextFieldTest, FallbackReadsTheSelectionAndPutsTheClipboardBack) {
  without_accessibility();
  auto sel = tfa::read_selection(desktop);
  ASSERT_TRUE(sel) << sel.error();
  EXPECT_EQ(sel->method, AccessMethod::ClipboardFallback);
  EXPECT_EQ(sel->selected_text, "world");
  EXPECT_FALSE(sel->cursor_position);
  EXPECT_TRUE(sel->editable);
  expect_user_clipboard();
  EXPECT_EQ(tfa::to_string(sel->method), "ClipboardFallback");
}

TEST_F(TextFieldTest, FallbackCopyOfNothingReadsTheMarkerAsNothing) {
  without_accessibility();
  fake.field->set_value("hello", 5, 0);
  auto sel = tfa::read_selection(desktop);
  ASSERT_TRUE(sel);
  EXPECT_FALSE(sel->selected_text);
  expect_user_clipboard();

  fake.clipboard->set_text(std::string(tfa::kClipboardMarker));
  EXPECT_FALSE(tfa::clipboard_fallback::read_clipboard_text(desktop));
  fake.clipboard->set_text("");
  EXPECT_FALSE(tfa::clipboard_fallback::read_clipboard_text(desktop));
}

TEST_F(TextFieldTest, FallbackNeverLeavesTheMarkerOnAnEmptyClipboard) {
  without_accessibility();
  fake.clipboard->set_items({});
  fake.field->set_value("abc", 3, 0);
  ASSERT_TRUE(tfa::read_selection(desktop));
  EXPECT_FALSE(fake.clipboard->read_text());
  fake.field->set_value("", 0, 0);
  ASSERT_TRUE(tfa::read_all(desktop));
  EXPECT_FALSE(fake.clipboard->read_text());

  // What a copy really copied may stay: it is the user's own text.
  fake.field->set_value("hello world", 6, 5);
  ASSERT_TRUE(tfa::read_selection(desktop));
  EXPECT_EQ(fake.clipboard->read_text(), "world");
}

// A selection the user made stays as it was, caret and all: no select-all is
// posted, so the replace_selection that follows writes over "world" alone,
// not over the whole field. (This pinned the loss before: the field was
// left with its selection collapsed at the end, and "hello world" became
// "hello worldthere".)
TEST_F(TextFieldTest, FallbackReadAllKeepsTheUsersSelection) {
  without_accessibility();
  auto all = tfa::read_all(desktop);
  ASSERT_TRUE(all) << all.error();
  EXPECT_FALSE(all->text);
  EXPECT_EQ(all->selected_text, "world");
  EXPECT_EQ(all->method, AccessMethod::ClipboardFallback);
  EXPECT_EQ(fake.field->selection_start(), 6u);
  EXPECT_EQ(fake.field->selection_length(), 5u);
  for (const auto& posted : fake.input->posted()) EXPECT_NE(posted.event.keycode, 0) << "no select-all";
  expect_user_clipboard();
  ASSERT_TRUE(tfa::replace_selection(desktop, "there"));
  EXPECT_EQ(fake.field->value(), "hello there");
}

// Nothing selected: select-all and copy read the whole field, and the
// selection they made is collapsed so the next keystroke replaces nothing.
TEST_F(TextFieldTest, FallbackReadAllWithoutASelectionReadsTheWholeField) {
  without_accessibility();
  fake.field->set_value("hello world", 3, 0);
  auto all = tfa::read_all(desktop);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->text, "hello world");
  EXPECT_FALSE(all->selected_text);
  EXPECT_EQ(fake.field->selection_length(), 0u);
  expect_user_clipboard();

  // A field where select-all does nothing copies nothing: no full text.
  fake.field->set_ignores_select_all(true);
  all = tfa::read_all(desktop);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->text);
  EXPECT_EQ(fake.field->value(), "hello world");
  expect_user_clipboard();
}

// In a terminal a keystroke reaches the running program: the selection is
// read from the primary selection without one, and the whole text and every
// write are refused with the reason.
TEST_F(TextFieldTest, TerminalSelectionIsReadWithoutAKeystrokeAndWritesAreRefused) {
  without_accessibility();
  fake.focus->set_terminal(true);
  fake.clipboard->set_primary("make test");
  auto sel = tfa::read_selection(desktop);
  ASSERT_TRUE(sel) << sel.error();
  EXPECT_EQ(sel->selected_text, "make test");
  EXPECT_EQ(sel->method, AccessMethod::ClipboardFallback);
  fake.clipboard->set_primary(std::nullopt);
  sel = tfa::read_selection(desktop);
  ASSERT_TRUE(sel);
  EXPECT_FALSE(sel->selected_text);

  EXPECT_EQ(tfa::read_all(desktop).error(), std::string(tfa::kTerminalReadAll));
  EXPECT_EQ(tfa::replace_selection(desktop, "rm -rf ~\n").error(), std::string(tfa::kTerminalWrite));
  EXPECT_EQ(tfa::replace_all(desktop, "x").error(), std::string(tfa::kTerminalWrite));
  EXPECT_EQ(tfa::insert_at_cursor(desktop, "x").error(), std::string(tfa::kTerminalWrite));
  EXPECT_TRUE(fake.input->posted().empty());
  EXPECT_EQ(fake.field->value(), "hello world");
  expect_user_clipboard();

  // A terminal whose text Accessibility reads is read that way: no key either.
  fake.accessibility->set_focused(fake.field);
  auto all = tfa::read_all(desktop);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->text, "hello world");
  EXPECT_EQ(tfa::insert_at_cursor(desktop, "x").error(), std::string(tfa::kTerminalWrite));
  EXPECT_EQ(fake.field->value(), "hello world");
  EXPECT_TRUE(fake.input->posted().empty());
}

TEST_F(TextFieldTest, FallbackFailuresPutTheClipboardBack) {
  struct Case {
    const char* name;
    std::function<Status(const platform::Desktop&)> op;
    std::function<void(FakeDesktop&)> arrange;
    std::string error;
  };
  auto read_sel = [](const platform::Desktop& d) -> Status {
    auto r = tfa::read_selection(d);
    return r ? Status{} : fail(r.error());
  };
  auto read_all = [](const platform::Desktop& d) -> Status {
    auto r = tfa::read_all(d);
    return r ? Status{} : fail(r.error());
  };
  auto insert = [](const platform::Desktop& d) { return tfa::insert_at_cursor(d, "new"); };
  const Case cases[] = {
      {"marker refused", read_sel, [](FakeDesktop& f) { f.clipboard->refuse_writes(true); },
       "Failed to set clipboard marker: Failed to write text to clipboard"},
      {"copy not posted", read_sel, [](FakeDesktop& f) { f.input->fail_keycode(8); },
       "Failed to simulate Cmd+C: Failed to create key event (keycode=8)"},
      {"select all not posted", read_all,
       [](FakeDesktop& f) {
         f.field->set_value("hello world", 11, 0);
         f.input->fail_keycode(0);
       },
       "Failed to simulate Cmd+A: Failed to create key event (keycode=0)"},
      {"second copy not posted", read_all,
       [](FakeDesktop& f) {
         f.field->set_value("hello world", 11, 0);
         f.input->fail_posts_from(4);
       },
       "Failed to simulate Cmd+C: Failed to create key event (keycode=8)"},
      {"paste not posted", insert, [](FakeDesktop& f) { f.input->fail_keycode(9); },
       "Failed to paste: Failed to create key event (keycode=9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop f;
    f.clipboard->set_items(user_clipboard());
    f.field->set_value("hello world", 6, 5);
    f.accessibility->set_focused(nullptr, kCannotComplete);
    c.arrange(f);
    auto result = c.op(f.desktop());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(f.clipboard->read_text(), "user text");
    EXPECT_EQ(f.field->value(), "hello world");
  }
}

TEST_F(TextFieldTest, WritesThroughAccessibility) {
  ASSERT_TRUE(tfa::replace_selection(desktop, "there"));
  EXPECT_EQ(fake.field->value(), "hello there");
  ASSERT_TRUE(tfa::insert_at_cursor(desktop, "!"));
  EXPECT_EQ(fake.field->value(), "hello there!");
  ASSERT_TRUE(tfa::replace_all(desktop, "new text"));
  EXPECT_EQ(fake.field->value(), "new text");
  EXPECT_TRUE(fake.input->posted().empty());
  EXPECT_EQ(fake.clock->elapsed(), 0ms);
}

TEST_F(TextFieldTest, FallbackWritesPasteAndRestoreTheClipboard) {
  without_accessibility();
  ASSERT_TRUE(tfa::insert_at_cursor(desktop, "there"));
  EXPECT_EQ(fake.field->value(), "hello there");
  EXPECT_EQ(fake.clock->elapsed(), 1250ms);
  expect_user_clipboard();

  ASSERT_TRUE(tfa::replace_all(desktop, "all new"));
  EXPECT_EQ(fake.field->value(), "all new");
  expect_user_clipboard();
}

TEST_F(TextFieldTest, FallbackWriteKeepsWhatTheUserCopiedMeanwhile) {
  without_accessibility();
  fake.clock->schedule(600ms, [&] { fake.clipboard->set_text("copied meanwhile"); });
  ASSERT_TRUE(tfa::insert_at_cursor(desktop, "there"));
  EXPECT_EQ(fake.field->value(), "hello there");
  EXPECT_EQ(fake.clipboard->read_text(), "copied meanwhile");
  EXPECT_EQ(fake.clipboard->item_data(0, "public.rtf"), std::nullopt);
}

// The focus moves to another window between the select-all and the paste:
// the paste goes nowhere rather than into the window that took the focus.
TEST_F(TextFieldTest, FallbackReplaceAllPastesOnlyWhereItSelected) {
  without_accessibility();
  fake.clock->schedule(50ms, [&] { fake.input->move_focus(); });
  auto replaced = tfa::replace_all(desktop, "all new");
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().find(platform::input::kPasteWindowLost), std::string::npos) << replaced.error();
  EXPECT_EQ(fake.field->value(), "hello world");
  expect_user_clipboard();
}

TEST_F(TextFieldTest, ReplaceAllRefusesAReadOnlyField) {
  fake.field->set_editable(false);
  auto result = tfa::replace_all(desktop, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), edition::text("这个文本框不可编辑", "This text field cannot be edited"));
  EXPECT_TRUE(fake.input->posted().empty());
  EXPECT_EQ(fake.field->value(), "hello world");
  expect_user_clipboard();
}

TEST_F(TextFieldTest, WriteThatTheApplicationIgnoredFallsBackToPaste) {
  fake.field->set_drops_writes(true);
  EXPECT_EQ(tfa::accessibility::replace_all(desktop, "new").error().message, "Text field did not take the new value");
  EXPECT_EQ(tfa::accessibility::replace_selection(desktop, "new").error(),
            "Text field did not take the inserted text");
  ASSERT_TRUE(tfa::replace_all(desktop, "new"));
  EXPECT_EQ(fake.field->value(), "new");
}

TEST_F(TextFieldTest, AccessibilityErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktop&)> arrange;
    std::function<Status(const platform::Desktop&)> op;
    std::string error;
  };
  auto read = [](const platform::Desktop& d) -> Status {
    auto r = tfa::accessibility::read_selection(d);
    return r ? Status{} : fail(r.error());
  };
  // The user's words in the edition's language; no accessibility code in them.
  const Case cases[] = {
      {"no system-wide element", [](FakeDesktop& f) { f.accessibility->set_system_wide_available(false); }, read,
       std::string(edition::text("桌面的辅助功能服务不可用，无法读取文本框",
                                 "The desktop's accessibility service is not available to read text fields"))},
      {"no focused element", [](FakeDesktop& f) { f.accessibility->set_focused(nullptr, kCannotComplete); }, read,
       std::string(edition::text("无法读取当前聚焦的文本框", "The focused text field could not be read"))},
      {"nothing focused", [](FakeDesktop& f) { f.accessibility->set_focused(nullptr, 0); }, read,
       std::string(edition::text("当前没有聚焦的文本框", "No text field has the focus"))},
      {"selected text refused", [](FakeDesktop& f) { f.field->set_write_error(-25200); },
       [](const platform::Desktop& d) { return tfa::accessibility::replace_selection(d, "x"); },
       std::string(edition::text("文本框没有接受这段文字", "The text field did not accept the text"))},
      {"value refused", [](FakeDesktop& f) { f.field->set_write_error(-25200); },
       [](const platform::Desktop& d) -> Status {
         auto r = tfa::accessibility::replace_all(d, "x");
         return r ? Status{} : fail(r.error().message);
       },
       std::string(edition::text("文本框没有接受这段文字", "The text field did not accept the text"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop f;
    c.arrange(f);
    auto result = c.op(f.desktop());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(TextFieldTest, GetInfo) {
  auto info = tfa::get_info(desktop);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->method, AccessMethod::Accessibility);
  EXPECT_TRUE(info->editable);
  EXPECT_FALSE(info->text);
  EXPECT_FALSE(info->selected_text);

  fake.field->set_editable(false);
  EXPECT_FALSE(tfa::get_info(desktop)->editable);

  without_accessibility();
  fake.focus->set_focus(std::nullopt);
  info = tfa::get_info(desktop);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->method, AccessMethod::ClipboardFallback);
  EXPECT_TRUE(info->editable);
  EXPECT_EQ(info->app_name, "Unknown");
  EXPECT_TRUE(fake.input->posted().empty());
}

}  // namespace
