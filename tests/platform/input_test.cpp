#include "platform/input.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/logging.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/key_tap.hpp"

using namespace std::chrono_literals;
using platform::fake::FakeClipboard;
using platform::fake::FakeDesktop;
namespace input = platform::input;

namespace {

const std::string kText(platform::kPlainTextType);

std::vector<FakeClipboard::Item> user_clipboard() {
  return {{FakeClipboard::Entry{kText, "user text", std::nullopt},
           FakeClipboard::Entry{"public.png", "PNGDATA", std::nullopt}}};
}

struct PasteTest : ::testing::Test {
  FakeDesktop fake;
  platform::Desktop desktop = fake.desktop();
};

TEST_F(PasteTest, PastesIntoFocusedFieldAndPutsUserClipboardBack) {
  fake.clipboard->set_items(user_clipboard());
  fake.field->set_value("Hi ", 3, 0);

  ASSERT_TRUE(input::paste_text(desktop, "there", true));

  EXPECT_EQ(fake.field->value(), "Hi there");
  EXPECT_EQ(fake.clipboard->items().size(), 1u);
  EXPECT_EQ(fake.clipboard->read_text(), "user text");
  EXPECT_EQ(fake.clipboard->item_data(0, "public.png"), "PNGDATA");
  EXPECT_EQ(fake.clock->elapsed(), 1250ms);
  auto posted = fake.input->posted();
  ASSERT_EQ(posted.size(), 2u);
  for (const auto& p : posted) {
    EXPECT_EQ(p.event.keycode, 9);
    EXPECT_EQ(p.event.flags, 0x100000u | 0x100u);
    EXPECT_EQ(p.event.keyboard_type, 42);
    EXPECT_EQ(p.event.source, platform::EventSource::CombinedSession);
  }
  EXPECT_TRUE(posted[0].event.key_down);
  EXPECT_FALSE(posted[1].event.key_down);
  EXPECT_EQ(posted[0].at - (fake.clock->now() - 1250ms), 50ms);
}

// The shortcut goes out when the clipboard reports the text served (an X
// server's ownership reply), not after a fixed time; 50 ms stays the bound.
TEST_F(PasteTest, TheShortcutWaitsForTheClipboardToServeTheText) {
  struct Case {
    std::string name;
    std::optional<rt::Duration> served_after;
    rt::Duration shortcut_at;
  };
  const Case cases[] = {
      {"served at 7 ms", 7ms, 7ms},
      {"served at once", 0ms, 0ms},
      {"never reported", std::nullopt, 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop fresh;
    fresh.clipboard->serve_on_report();
    auto d = fresh.desktop();
    const auto start = fresh.clock->now();
    std::optional<std::string> on_clipboard_at_report;
    if (c.served_after) {
      fresh.clock->schedule(*c.served_after, [&] {
        // Nothing was pasted before the report.
        EXPECT_TRUE(fresh.input->posted().empty());
        on_clipboard_at_report = fresh.clipboard->read_text();
        fresh.clipboard->report_served();
      });
    }
    ASSERT_TRUE(input::paste_text(d, "dictated", false));
    auto posted = fresh.input->posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].at - start, c.shortcut_at);
    EXPECT_EQ(fresh.field->value(), "dictated");
    if (c.served_after) EXPECT_EQ(on_clipboard_at_report, "dictated");
  }
}

TEST_F(PasteTest, BlankTextTouchesNothing) {
  fake.clipboard->set_items(user_clipboard());
  for (std::string text : {"", "   ", "\t\n", "\u3000\u00a0"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(input::paste_text(desktop, text, true));
  }
  EXPECT_EQ(fake.clipboard->clears(), 0);
  EXPECT_TRUE(fake.input->posted().empty());
  EXPECT_EQ(desktop.paste_session->load(), 0u);
  EXPECT_EQ(fake.clock->elapsed(), 0ms);
}

TEST_F(PasteTest, WithoutRestoreTheTextStaysOnTheClipboard) {
  fake.clipboard->set_items(user_clipboard());
  ASSERT_TRUE(input::paste_text(desktop, "dictated", false));
  EXPECT_EQ(fake.clipboard->read_text(), "dictated");
  EXPECT_EQ(fake.field->value(), "dictated");
  EXPECT_EQ(fake.clock->elapsed(), 50ms);
}

TEST_F(PasteTest, EmptyClipboardHasNothingToRestore) {
  ASSERT_TRUE(input::paste_text(desktop, "dictated", true));
  EXPECT_EQ(fake.clipboard->read_text(), "dictated");
  EXPECT_EQ(fake.clock->elapsed(), 1250ms);
}

TEST_F(PasteTest, UserCopyDuringTheWaitIsKept) {
  fake.clipboard->set_items(user_clipboard());
  fake.clock->schedule(600ms, [&] { fake.clipboard->set_text("copied meanwhile"); });
  logging::Capture capture;
  ASSERT_TRUE(input::paste_text(desktop, "dictated", true));
  EXPECT_EQ(fake.clipboard->read_text(), "copied meanwhile");
  EXPECT_TRUE(capture.contains("Skipped clipboard restore: clipboard changed"));
}

// What the user copies while a paste is under way is theirs, even when it is
// the very text pasted: neither the restore after the wait nor the give-back
// of a paste whose window was lost writes over it.
TEST(ClipboardRestore, NeverWritesOverWhatTheUserCopiedMeanwhile) {
  struct Case {
    const char* name;
    bool window_lost;
    std::string copied;
    std::chrono::milliseconds at;
  };
  const Case cases[] = {
      {"same text, during the restore's wait", false, "dictated", 600ms},
      {"same text, before the shortcut of a lost window", true, "dictated", 10ms},
      {"other text, before the shortcut of a lost window", true, "copied meanwhile", 10ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop f;
    f.clipboard->set_items(user_clipboard());
    if (c.window_lost) f.input->move_focus_once_taken();
    f.clock->schedule(c.at, [&] { f.clipboard->set_text(c.copied); });
    logging::Capture capture;
    auto pasted = input::paste_text(f.desktop(), "dictated", true);
    EXPECT_EQ(static_cast<bool>(pasted), !c.window_lost);
    EXPECT_EQ(f.clipboard->read_text(), c.copied);
    EXPECT_EQ(f.clipboard->item_data(0, "public.png"), std::nullopt) << "the older clipboard came back";
    EXPECT_TRUE(capture.contains("Skipped clipboard restore: clipboard changed"));
  }
}

TEST_F(PasteTest, OnlyTheNewestOfTwoOverlappingPastesRestores) {
  fake.clipboard->set_items(user_clipboard());
  Status second;
  // The second paste begins 0.5 s into the first one's wait.
  fake.clock->schedule(500ms, [&] { second = input::paste_text(desktop, "second", true); });
  logging::Capture capture;
  ASSERT_TRUE(input::paste_text(desktop, "first", true));
  ASSERT_TRUE(second);
  EXPECT_TRUE(capture.contains("Skipped clipboard restore: paste session superseded"));
  EXPECT_EQ(fake.field->value(), "firstsecond");
  // The second paste's snapshot was taken while the first text was on the clipboard.
  EXPECT_EQ(fake.clipboard->read_text(), "first");
}

TEST_F(PasteTest, FailuresAfterTheWritePutTheUserClipboardBack) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktop&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"clipboard refuses the text", [](FakeDesktop& f) { f.clipboard->refuse_writes(true); },
       "Failed to write text to clipboard"},
      {"paste shortcut cannot be posted", [](FakeDesktop& f) { f.input->fail_keycode(9); },
       "Failed to create key event (keycode=9)"},
      {"no event source", [](FakeDesktop& f) { f.input->fail_sources(true); },
       "Failed to create event source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop f;
    f.clipboard->set_items(user_clipboard());
    c.arrange(f);
    auto result = input::paste_text(f.desktop(), "dictated", true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(f.clipboard->read_text(), "user text");
    EXPECT_EQ(f.clipboard->item_data(0, "public.png"), "PNGDATA");
    EXPECT_EQ(f.field->value(), "");
  }
}

// The focus moves to another window once the paste (or the typed text whose
// rest it pastes) has begun: the shortcut goes nowhere, and the user's
// clipboard comes back.
TEST_F(PasteTest, AWindowThatLostTheFocusBeforeTheShortcutGetsNothing) {
  fake.clipboard->set_items(user_clipboard());
  fake.input->move_focus_once_taken();
  auto pasted = input::paste_text(desktop, "there", true);
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), input::kPasteWindowLost);
  EXPECT_TRUE(fake.input->posted().empty());
  EXPECT_EQ(fake.field->value(), "");
  EXPECT_EQ(fake.clipboard->read_text(), "user text");

  fake.input->type_only(2);
  fake.input->move_focus_once_taken();
  auto typed = input::type_text(desktop, "你好世界");
  ASSERT_TRUE(typed) << typed.error();
  ASSERT_TRUE(typed->stopped);
  EXPECT_EQ(typed->stopped->why, input::TypedInsertion::Short::WindowLost);
  EXPECT_EQ(typed->stopped->arrived, 2u);
  EXPECT_EQ(fake.field->value(), "你好");
  EXPECT_EQ(fake.clipboard->read_text(), "user text");
}

TEST_F(PasteTest, TextWithNulIsRefusedBeforeTheClipboardIsCleared) {
  fake.clipboard->set_items(user_clipboard());
  auto result = input::paste_text(desktop, std::string("a\0b", 3), true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "nul byte found in provided data at position: 1");
  EXPECT_EQ(fake.clipboard->clears(), 0);
  EXPECT_EQ(fake.clipboard->read_text(), "user text");
}

TEST(ClipboardSnapshot, HugeDataIsReportedAsNotRestorable) {
  FakeDesktop fake;
  fake.clipboard->set_items({{FakeClipboard::Entry{"public.tiff", {}, 60'000'000}}});
  auto snapshot = input::backup_clipboard(fake.desktop());
  EXPECT_TRUE(snapshot.empty());
  EXPECT_EQ(snapshot.unrestorable, std::vector<std::string>{"public.tiff"});
  auto restored = input::restore_clipboard(fake.desktop(), snapshot);
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().find("could not be restored"), std::string::npos);
  EXPECT_EQ(fake.clipboard->clears(), 0);

  logging::Capture capture;
  ASSERT_TRUE(input::paste_text(fake.desktop(), "dictated", true));
  EXPECT_TRUE(capture.contains("too large to keep"));
  EXPECT_EQ(fake.clipboard->read_text(), "dictated");
}

TEST(ClipboardSnapshot, SizeLimitAndEmptyDataAreSkipped) {
  FakeDesktop fake;
  fake.clipboard->set_items({{FakeClipboard::Entry{"at.limit", {}, input::kMaxSnapshotEntryBytes},
                              FakeClipboard::Entry{"over.limit", {}, input::kMaxSnapshotEntryBytes + 1},
                              FakeClipboard::Entry{"empty", "", std::nullopt},
                              FakeClipboard::Entry{kText, "x", std::nullopt}}});
  auto snapshot = input::backup_clipboard(fake.desktop());
  // "at.limit" is within the limit but its data could not be copied.
  EXPECT_EQ(snapshot.entries, (std::vector<platform::ClipboardEntry>{{kText, "x"}}));
  EXPECT_EQ(snapshot.unrestorable, std::vector<std::string>{"over.limit"});
}

TEST(ClipboardSnapshot, TwoItemsComeBackAsOneItemAndTheLaterTypeWins) {
  FakeDesktop fake;
  fake.clipboard->set_items({{FakeClipboard::Entry{"public.file-url", "file:///a", std::nullopt},
                              FakeClipboard::Entry{kText, "a", std::nullopt}},
                             {FakeClipboard::Entry{"public.file-url", "file:///b", std::nullopt}}});
  auto snapshot = input::backup_clipboard(fake.desktop());
  ASSERT_EQ(snapshot.entries.size(), 3u);
  ASSERT_TRUE(input::restore_clipboard(fake.desktop(), snapshot));
  auto items = fake.clipboard->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(fake.clipboard->item_data(0, "public.file-url"), "file:///b");
  EXPECT_EQ(fake.clipboard->read_text(), "a");
}

TEST(ClipboardSnapshot, RestoreFailures) {
  struct Case {
    const char* name;
    platform::ClipboardSnapshot snapshot;
    std::vector<std::string> refused;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, {}, true, ""},
      {"type with NUL", {{{std::string("a\0b", 3), "x"}}, {}}, {}, false,
       "No valid clipboard formats to restore"},
      {"one of two refused", {{{"t1", "x"}, {"t2", "y"}}, {}}, {"t1"}, true, ""},
      {"all refused", {{{"t1", "x"}}, {}}, {"t1"}, false, "Failed to restore clipboard snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop fake;
    for (const auto& t : c.refused) fake.clipboard->refuse_set_data_for(t);
    auto result = input::restore_clipboard(fake.desktop(), c.snapshot);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(TypeText, TypesEachCharacterAsOneKeyPair) {
  FakeDesktop fake;
  ASSERT_TRUE(input::type_text(fake.desktop(), "\u00e9\U0001F600"));
  auto posted = fake.input->posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].event.unicode, std::u16string(u"\u00e9"));
  EXPECT_EQ(posted[2].event.unicode, (std::u16string{0xD83D, 0xDE00}));
  for (const auto& p : posted) {
    EXPECT_EQ(p.event.source, platform::EventSource::HidSystem);
    EXPECT_EQ(p.event.flags, 0u);
  }
  EXPECT_EQ(fake.field->value(), "\u00e9\U0001F600");
  // No pause between characters: typing goes as fast as the desktop takes it.
  EXPECT_EQ(fake.clock->elapsed(), 0us);
}

// A desktop that cannot type the rest of a text safely: what was typed stays,
// the rest is pasted whole, and the user's clipboard comes back.
TEST(TypeText, TheRestThatCannotBeTypedSafelyIsPastedAndTheClipboardComesBack) {
  FakeDesktop fake;
  fake.clipboard->set_text("user");
  fake.input->type_only(2);
  auto typed = input::type_text(fake.desktop(), "你好世界");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->pasted_from, std::optional<std::size_t>(2));
  EXPECT_EQ(fake.field->value(), "你好世界");
  EXPECT_EQ(fake.clipboard->read_text(), "user");

  fake.input->type_only(std::nullopt);
  fake.field->set_value("", 0, 0);
  typed = input::type_text(fake.desktop(), "你好");
  ASSERT_TRUE(typed);
  EXPECT_FALSE(typed->pasted_from);
}

// Two texts inserted at once from two threads go in one after the other,
// each whole, in the order their places were taken; a place given up before
// its turn holds nobody up.
TEST(InsertionLine, TextsGoInOneAtATimeInTheOrderOfTheirPlaces) {
  FakeDesktop fake;
  auto desktop = fake.desktop();
  auto first = platform::InsertionLine::take(desktop.insertions);
  auto abandoned = platform::InsertionLine::take(desktop.insertions);
  auto second = platform::InsertionLine::take(desktop.insertions);
  std::atomic<bool> second_done{false};
  std::thread later([&] {
    ASSERT_TRUE(input::type_text(desktop, "second", &second));
    second_done = true;
  });
  { auto gone = std::move(abandoned); }
  // The second waits while the first has not gone in.
  EXPECT_FALSE(second.wait(10ms));
  EXPECT_FALSE(second_done.load());
  ASSERT_TRUE(input::type_text(desktop, "first", &first));
  { auto done = std::move(first); }
  later.join();
  EXPECT_EQ(fake.field->value(), "firstsecond");
}

TEST(TypeText, Failures) {
  FakeDesktop fake;
  fake.input->fail_sources(true);
  auto r = input::type_text(fake.desktop(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create event source");

  FakeDesktop partial;
  partial.input->fail_posts_from(4);
  r = input::type_text(partial.desktop(), "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create key event");
  EXPECT_EQ(partial.field->value(), "ab");
}

TEST(SimulateHotkey, ShortcutsAsText) {
  struct Case {
    std::string shortcut;
    std::string error;
    std::uint16_t keycode = 0;
    std::uint64_t flags = 0;
    bool tab_text = false;
  };
  const Case cases[] = {
      {"cmd+v", "", 9, 0x100100},
      {"ctrl+shift+a", "", 0, 0x100000 | 0x20000 | 0x100},
      {"option+f5", "", 96, 0x80000 | 0x100},
      {"super+space", "", 49, 0x100000 | 0x100},
      {"Cmd+V", "Unknown modifier: 'Cmd'"},
      {"cmd+1", "Unsupported key: '1'"},
      {"cmd+V", "Unsupported key: 'V'"},
      {"", "Unsupported key: ''"},
      {"tab", "", 48, 0x100, true},
      {"esc", "", 53, 0x100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shortcut);
    FakeDesktop fake;
    auto r = input::simulate_hotkey(fake.desktop(), c.shortcut);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(fake.input->posted().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    auto posted = fake.input->posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].event.keycode, c.keycode);
    EXPECT_EQ(posted[0].event.flags, c.flags);
    EXPECT_EQ(posted[1].event.flags, c.flags);
    if (c.tab_text) {
      EXPECT_EQ(posted[0].event.unicode, std::u16string(u"\t"));
      EXPECT_EQ(posted[1].at - posted[0].at, 10ms);
    }
  }
}

TEST(InsertText, WaitsForTheTargetAfterAPaste) {
  struct Case {
    bool use_paste;
    bool restore;
    rt::Duration elapsed;
  };
  const Case cases[] = {{true, false, 1250ms}, {true, true, 1250ms}, {false, false, 0us}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.use_paste << c.restore);
    FakeDesktop fake;
    fake.clipboard->set_text("user");
    ASSERT_TRUE(input::insert_text(fake.desktop(), "abc", c.use_paste, c.restore));
    EXPECT_EQ(fake.field->value(), "abc");
    EXPECT_EQ(fake.clock->elapsed(), c.elapsed);
    EXPECT_EQ(fake.clipboard->read_text(), c.use_paste && !c.restore ? "abc" : "user");
  }
}

}  // namespace

#include "input/attachment_paste.hpp"

using attachment_paste::trigger_attachment_paste_shortcut;

namespace {

TEST(AttachmentPaste, PastesOnlyIntoTheVerifiedTarget) {
  FakeDesktop fake;
  config::FocusInfo target;
  target.app_name = "Mail";
  auto same_app = [](const std::optional<config::FocusInfo>& t, const std::optional<config::FocusInfo>& c) -> Status {
    if (!t || !c) return fail("ReplyBundle delivery skipped because the original target focus could not be verified");
    if (t->app_name != c->app_name) return fail("ReplyBundle delivery skipped because the target window changed");
    return {};
  };
  config::FocusInfo elsewhere;
  elsewhere.app_name = "Safari";
  auto moved = trigger_attachment_paste_shortcut(fake.desktop(), std::nullopt, target, elsewhere, same_app);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "ReplyBundle delivery skipped because the target window changed");
  EXPECT_TRUE(fake.input->posted().empty());

  fake.clipboard->set_text("attachment");
  ASSERT_TRUE(trigger_attachment_paste_shortcut(fake.desktop(), std::nullopt, target, target, same_app));
  EXPECT_EQ(fake.field->value(), "attachment");

  // The window judged with the focus lost it before the shortcut went.
  const auto judged = fake.input->application_reader();
  fake.input->clear_posted();
  fake.input->move_focus();
  auto lost = trigger_attachment_paste_shortcut(fake.desktop(), judged, target, target, same_app);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), fmt::format("Attachment paste shortcut failed: {}", input::kPasteWindowLost));
  EXPECT_TRUE(fake.input->posted().empty());
  EXPECT_EQ(fake.field->value(), "attachment");

  fake.input->fail_keycode(9);
  auto failed = trigger_attachment_paste_shortcut(fake.desktop(), std::nullopt, target, target, same_app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Attachment paste shortcut failed: Failed to create key event (keycode=9)");
}

}  // namespace
