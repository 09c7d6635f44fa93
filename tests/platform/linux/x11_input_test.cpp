// The X11 desktop backends against a real X server (a private Xvfb), with a
// GTK application in another process where the user types, and a private
// D-Bus session with the accessibility bus for the text-field cases.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "input/keyboard/keyboard_impl.hpp"
#include "platform/candidate_window.hpp"
#include "platform/input.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_synthetic_input.hpp"
#include "platform/linux/x11_taps.hpp"
#include "platform/linux/x11_windows.hpp"
#include "rt/clock.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_triggers.hpp"
#include "support/running_tap.hpp"
#include "support/x11_session.hpp"
#include "support/temp_dir.hpp"
// X11 last: its macros would rename words of the headers above.
#include "support/x_client.hpp"
#include <X11/keysym.h>
#undef Status


namespace {

using namespace std::chrono_literals;
using platform::KeyEvent;
using platform::KeyEventType;
using platform::TapVerdict;
using test_support::Child;
using test_support::RunningTap;
using test_support::wait_until;
namespace flags = platform::key_flags;

constexpr auto kLimit = test_support::kHangBound;

// The private desktop with the GTK helper as another application.
class X11Input : public test_support::X11Session {};

// ---- keyboard ----

TEST_F(X11Input, PostedKeysReachTheTapWithTheSystemsCodesAndFlags) {
  RunningTap<platform::x11::X11KeyTap, KeyEvent> tap(std::make_shared<platform::x11::X11KeyTap>(std::make_shared<platform::x11::OwnKeyEvents>()));
  ASSERT_TRUE(tap.result()) << tap.result().error();
  x_->key(XK_Shift_L, true);
  x_->tap(XK_a);
  x_->key(XK_Shift_L, false);
  x_->key(XK_Super_L, true);
  x_->tap(XK_F5);
  x_->key(XK_Super_L, false);
  x_->tap(XK_Escape);
  ASSERT_TRUE(tap.wait_for_count(10));
  // Each modifier carries its side too, as the system's own events do.
  const auto shift = flags::kShift | flags::kLeftShift, command = flags::kCommand | flags::kLeftCommand;
  const std::vector<KeyEvent> expected = {
      {KeyEventType::FlagsChanged, 56, shift},   {KeyEventType::KeyDown, 0, shift},
      {KeyEventType::KeyUp, 0, shift},           {KeyEventType::FlagsChanged, 56, 0},
      {KeyEventType::FlagsChanged, 55, command}, {KeyEventType::KeyDown, 96, command},
      {KeyEventType::KeyUp, 96, command},        {KeyEventType::FlagsChanged, 55, 0},
      {KeyEventType::KeyDown, 53, 0},            {KeyEventType::KeyUp, 53, 0},
  };
  auto events = tap.events();
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].type, expected[i].type) << i;
    EXPECT_EQ(events[i].keycode, expected[i].keycode) << i;
    EXPECT_EQ(events[i].flags, expected[i].flags) << i;
  }
}

// A long-press timer asks the tap to catch up while the tap's thread is held
// up by a press: what it asks runs once the release the server already has
// is handled, and the two events carry the server's times.
TEST_F(X11Input, WorkAfterPendingEventsRunsOnceTheServersEventsAreHandled) {
  auto tap = std::make_shared<platform::x11::X11KeyTap>(std::make_shared<platform::x11::OwnKeyEvents>());
  std::promise<void> entered, let_go;
  auto held_up = let_go.get_future().share();
  bool first = true;
  RunningTap<platform::x11::X11KeyTap, KeyEvent> running(tap, [&](const KeyEvent&) {
    if (std::exchange(first, false)) {
      entered.set_value();
      held_up.wait();
    }
    return TapVerdict::Pass;
  });
  ASSERT_TRUE(running.result()) << running.result().error();
  x_->key(XK_F5, true);
  ASSERT_EQ(entered.get_future().wait_for(kLimit), std::future_status::ready);
  x_->key(XK_F5, false);
  std::promise<std::vector<KeyEvent>> seen;
  auto seen_then = seen.get_future();
  tap->after_pending([&] { seen.set_value(running.events()); });
  let_go.set_value();
  ASSERT_EQ(seen_then.wait_for(kLimit), std::future_status::ready);
  const auto events = seen_then.get();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, KeyEventType::KeyUp);
  ASSERT_TRUE(events[0].time && events[1].time);
  EXPECT_GE(*events[1].time, *events[0].time);
  EXPECT_LT(*events[1].time - *events[0].time, kLimit);
}

// The monitor with a blocking unified hotkey, Left Option + Space, on the real tap.
// The plan's own change wakes the tap, and nothing else has to: the chord is
// taken and given back with no key event at all.
TEST_F(X11Input, APlanChangeReachesTheTapWithoutAnyKeyEvent) {
  auto tap = std::make_shared<platform::x11::X11KeyTap>(std::make_shared<platform::x11::OwnKeyEvents>());
  rt::ChangeSignal changed;
  std::mutex mutex;
  std::vector<platform::KeyChord> wanted;
  auto want = [&](std::vector<platform::KeyChord> chords) {
    {
      std::lock_guard lock(mutex);
      wanted = std::move(chords);
    }
    changed.notify();
  };
  std::atomic<int> refused{0}, empty_reads{0};
  tap->plan_swallowing({[&] {
                          std::lock_guard lock(mutex);
                          if (wanted.empty()) ++empty_reads;
                          return wanted;
                        },
                        [&](const platform::KeyChord&) { ++refused; }, [&](std::function<void()> listener) { return changed.listen(std::move(listener)); }});
  RunningTap<platform::x11::X11KeyTap, KeyEvent> running(tap);
  ASSERT_TRUE(running.result()) << running.result().error();
  test_support::XClient probe(session_->display());
  EXPECT_TRUE(probe.key_free(XK_F7, 0));
  const platform::KeyChord f7{*hotkey::macos_keycode(hotkey::KeySpec::F7), 0, false};
  want({f7});
  // A probe's own grab may meet the tap's, which then gives the chord up as
  // another program's: the tap is made to drop it and asked for it anew.
  ASSERT_TRUE(wait_until([&] {
    if (!probe.key_free(XK_F7, 0)) return true;
    if (refused.exchange(0) > 0) {
      const int before = empty_reads;
      want({});
      if (!wait_until([&] { return empty_reads > before; }, kLimit)) return true;  // fails below
      want({f7});
    }
    return false;
  }, kLimit) && !probe.key_free(XK_F7, 0)) << "the tap never took the key";
  want({});
  ASSERT_TRUE(wait_until([&] { return probe.key_free(XK_F7, 0); }, kLimit)) << "the tap kept the key";
  EXPECT_TRUE(running.events().empty());
}

class X11Hotkey : public X11Input {
 protected:
  void SetUp() override {
    X11Input::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    window_ = x_->create_class_window("Editor", "editor", "Editor", 10, 10, 300, 200);
    XSetInputFocus(x_->get(), window_, RevertToParent, CurrentTime);
    XSync(x_->get(), False);
    tap_ = std::make_shared<platform::x11::X11KeyTap>(std::make_shared<platform::x11::OwnKeyEvents>());
    triggers_.jobs = &jobs_;
    auto clock = std::make_shared<rt::SystemClock>();
    hook_ = std::make_shared<keyboard::keyboard_impl::KeyboardHook>(
        keyboard::keyboard_impl::HookDeps{clock, nullptr, nullptr});
    monitor_ = std::make_unique<keyboard::keyboard_impl::KeyboardMonitor>(
        hook_, tap_, std::make_shared<platform::atspi::AtspiAccessibility>(nullptr), clock);
    settings_.unified_hotkey_mode = keyboard::UnifiedHotkeyMode::ShortPressRecord;
    settings_.unified_hotkey = hotkey::HotkeyCombo{{hotkey::KeySpec::LOption, hotkey::KeySpec::Space}, true};
  }
  void TearDown() override {
    monitor_.reset();
    X11Input::TearDown();
  }
  std::vector<std::string> reports() { return triggers_.reported_unavailable(); }
  int starts() const { return triggers_.count("start"); }

  Window window_ = 0;
  // Before the monitor, which calls it until it goes; the long-press checks
  // run on the runtime.
  rt::SystemClock jobs_clock_;
  rt::Runtime jobs_{jobs_clock_};
  test_support::FakeTriggers triggers_;
  std::shared_ptr<const trigger_host::TriggerHost> host_ = triggers_.host();
  std::shared_ptr<platform::x11::X11KeyTap> tap_;
  std::shared_ptr<keyboard::keyboard_impl::KeyboardHook> hook_;
  std::unique_ptr<keyboard::keyboard_impl::KeyboardMonitor> monitor_;
  keyboard::HotkeySettings settings_;
};

TEST_F(X11Hotkey, GrabbedHotkeyNeverReachesTheFocusedWindowWhileOtherKeysDo) {
  ASSERT_TRUE(monitor_->start(host_, settings_));
  x_->key(XK_Alt_L, true);
  x_->tap(XK_space);
  x_->key(XK_Alt_L, false);
  ASSERT_TRUE(wait_until([&] { return starts() == 1; }, kLimit)) << "the short press did not start a recording";
  x_->tap(XK_b);
  x_->tap(XK_space);
  // Right Alt sets the same modifier, so the grab takes the press, and the
  // hook, which does not match it, hands it back to the window.
  x_->key(XK_Alt_R, true);
  x_->tap(XK_space);
  x_->key(XK_Alt_R, false);
  std::vector<KeySym> keys;
  ASSERT_TRUE(wait_until([&] {
    auto seen = x_->drain(window_).keys;
    keys.insert(keys.end(), seen.begin(), seen.end());
    return std::count(keys.begin(), keys.end(), XK_space) >= 2;
  }, kLimit));
  // Alt's own press reaches the window as it always did; the first Space never does.
  EXPECT_EQ(keys, (std::vector<KeySym>{XK_Alt_L, XK_b, XK_space, XK_Alt_R, XK_space}));
  EXPECT_EQ(starts(), 1);
  EXPECT_TRUE(reports().empty());
}

TEST_F(X11Hotkey, HotkeyHeldByAnotherProgramIsReportedAndStopGivesEveryGrabBack) {
  auto other = std::make_unique<test_support::XClient>(session_->display());
  ASSERT_TRUE(other->grab_key(XK_space, Mod1Mask));
  ASSERT_TRUE(monitor_->start(host_, settings_));
  ASSERT_TRUE(wait_until([&] { return !reports().empty(); }, kLimit));
  EXPECT_EQ(reports().front(), "Hotkey LOption+Space is unavailable: another program uses it");
  other.reset();  // its grab goes with its connection

  // Taken by the monitor now (a restart tries again), then given back at stop.
  monitor_->stop();
  ASSERT_TRUE(monitor_->start(host_, settings_));
  test_support::XClient third(session_->display());
  ASSERT_TRUE(wait_until([&] { return !third.grab_key(XK_space, Mod1Mask); }, kLimit)) << "the monitor did not grab";
  monitor_->stop();
  EXPECT_TRUE(third.grab_key(XK_space, Mod1Mask)) << "a grab outlived the monitor";
}

// ---- mouse ----

TEST_F(X11Input, MouseButtonsAndWheelReachTheTapAndAPlannedButtonIsSwallowed) {
  Window below = x_->create_class_window("Below", "below", "Below", 0, 0, 1440, 900);
  XWarpPointer(x_->get(), None, below, 0, 0, 0, 0, 100, 100);
  XSync(x_->get(), False);
  auto tap = std::make_shared<platform::x11::X11MouseTap>();
  tap->plan_swallowing({2}, {});
  using platform::MouseEvent;
  RunningTap<platform::x11::X11MouseTap, MouseEvent> running(tap, [](const MouseEvent& e) {
    return e.type == platform::MouseEventType::OtherDown && e.button_number == 2 ? TapVerdict::Swallow
                                                                               : TapVerdict::Pass;
  });
  ASSERT_TRUE(running.result()) << running.result().error();
  for (unsigned int b : {2u, 8u, 1u}) {
    x_->button(b, true);
    x_->button(b, false);
  }
  x_->button(4, true);
  x_->button(4, false);
  auto events_text = [&] {
    std::string out;
    for (const auto& e : running.events()) out += fmt::format("({} {}) ", static_cast<int>(e.type), e.button_number);
    return out;
  };
  ASSERT_TRUE(running.wait_for_count(7)) << events_text();
  auto events = running.events();
  ASSERT_EQ(events.size(), 7u);
  using T = platform::MouseEventType;
  EXPECT_EQ(events[0].type, T::OtherDown);
  EXPECT_EQ(events[0].button_number, 2);
  EXPECT_EQ(events[1].type, T::OtherUp);
  EXPECT_EQ(events[2].type, T::OtherDown);
  EXPECT_EQ(events[2].button_number, 3);
  EXPECT_EQ(events[4].type, T::LeftDown);
  EXPECT_EQ(events[6].type, T::ScrollWheel);
  std::vector<unsigned int> buttons;
  ASSERT_TRUE(wait_until([&] {
    auto seen = x_->drain(below).buttons;
    buttons.insert(buttons.end(), seen.begin(), seen.end());
    return std::find(buttons.begin(), buttons.end(), 4u) != buttons.end();
  }, kLimit));
  EXPECT_EQ(buttons, (std::vector<unsigned int>{8, 1, 4})) << "the middle button was not swallowed";
}

// ---- typing and pasting into another application ----

TEST_F(X11Input, TypedTextArrivesIntactInAnotherApplicationsEntry) {
  start_helper();
  auto d = desktop();
  const std::string text = "Hello, World! ~ café naïve Ångström 你好世界 😀👍";
  ASSERT_TRUE(platform::input::type_text(d, text));
  std::string seen;
  EXPECT_TRUE(wait_until([&] { return (seen = entry_text()) == text; }, kLimit)) << seen;
}

TEST_F(X11Input, PasteInsertsTheTextAndPutsTheEarlierClipboardBack) {
  start_helper();
  ASSERT_EQ(ask("copy " + nlohmann::json("earlier contents").dump()), "ok");
  ASSERT_EQ(ask("set " + nlohmann::json("before: ").dump()), "ok");
  // The pauses of the paste run on a manual clock: the earlier clipboard comes
  // back only once the helper has pasted, however slowly it reads.
  auto clock = std::make_shared<rt::ManualClock>();
  auto d = desktop(clock);
  auto pasting = std::async(std::launch::async, [&] { return platform::input::paste_text(d, "pasted 文字", true); });
  // Whatever fails below, the paste runs out before its future is waited for.
  std::unique_ptr<rt::ManualClock, std::function<void(rt::ManualClock*)>> finish_paste(clock.get(), [&](auto* c) {
    while (pasting.valid() && pasting.wait_for(10ms) != std::future_status::ready) c->advance(1h);
  });
  // The short pause before the shortcut.
  ASSERT_TRUE(clock->wait_for_sleepers(1, kLimit));
  clock->advance(1s);
  std::string seen;
  EXPECT_TRUE(wait_until([&] { return (seen = entry_text()) == "before: pasted 文字"; }, kLimit)) << seen;
  // Then the application's time to read, after which the clipboard is restored.
  ASSERT_TRUE(clock->wait_for_sleepers(1, kLimit));
  clock->advance(1h);
  ASSERT_EQ(pasting.wait_for(kLimit), std::future_status::ready);
  ASSERT_TRUE(pasting.get());
  EXPECT_EQ(helper_clipboard(), "earlier contents");
}

// The user copies, in another application, the very text just pasted while
// the restore waits: the clipboard is theirs now and stays so.
TEST_F(X11Input, TheSameTextCopiedElsewhereDuringTheRestoreWaitIsKept) {
  start_helper();
  ASSERT_EQ(ask("copy " + nlohmann::json("earlier contents").dump()), "ok");
  auto clock = std::make_shared<rt::ManualClock>();
  auto d = desktop(clock);
  auto pasting = std::async(std::launch::async, [&] { return platform::input::paste_text(d, "pasted", true); });
  std::unique_ptr<rt::ManualClock, std::function<void(rt::ManualClock*)>> finish_paste(clock.get(), [&](auto* c) {
    while (pasting.valid() && pasting.wait_for(10ms) != std::future_status::ready) c->advance(1h);
  });
  ASSERT_TRUE(clock->wait_for_sleepers(1, kLimit));
  clock->advance(1s);
  std::string seen;
  EXPECT_TRUE(wait_until([&] { return (seen = entry_text()) == "pasted"; }, kLimit)) << seen;
  ASSERT_TRUE(clock->wait_for_sleepers(1, kLimit));
  ASSERT_EQ(ask("copy " + nlohmann::json("pasted").dump()), "ok");
  // The server names the helper as the owner before the restore looks.
  ASSERT_TRUE(wait_until([&] { return !d.clipboard->own_write(); }, kLimit));
  clock->advance(1h);
  ASSERT_EQ(pasting.wait_for(kLimit), std::future_status::ready);
  ASSERT_TRUE(pasting.get());
  EXPECT_EQ(helper_clipboard(), "pasted");
  EXPECT_EQ(d.clipboard->own_write(), std::nullopt) << "the earlier clipboard was put back over the user's copy";
}

// ---- clipboard ----

TEST_F(X11Input, ClipboardWrittenHereIsReadByAnotherClientAndTheirsHere) {
  start_helper();
  auto clipboard = clipboard_for_tests();
  ASSERT_TRUE(clipboard) << clipboard.error();
  ASSERT_TRUE((*clipboard)->write_text("from Plinva é"));
  EXPECT_EQ(helper_clipboard(), "from Plinva é");
  auto targets = nlohmann::json::parse(ask("targets").substr(8));
  for (const char* t : {"UTF8_STRING", "TARGETS", "text/plain;charset=utf-8"}) {
    EXPECT_NE(std::find(targets.begin(), targets.end(), t), targets.end()) << t;
  }

  // Larger than one property: INCR steps both ways.
  std::string large(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < large.size(); i += 1000) large[i] = static_cast<char>('a' + (i / 1000) % 26);
  ASSERT_TRUE((*clipboard)->write_text(large));
  EXPECT_EQ(helper_clipboard().get<std::string>().size(), large.size());
  ASSERT_EQ(ask("copy " + nlohmann::json(large + "!").dump()), "ok");
  auto read = (*clipboard)->read_text();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, large + "!");
  EXPECT_EQ((*clipboard)->item_types(), (std::vector<std::vector<std::string>>{{"public.utf8-plain-text"}}));
}

TEST_F(X11Input, SnapshotGivesBackEveryTypeTheOwnerOffered) {
  start_helper();
  auto clipboard = clipboard_for_tests();
  ASSERT_TRUE(clipboard) << clipboard.error();
  ASSERT_TRUE((*clipboard)->declare_types({"public.utf8-plain-text", "public.html", "application/x-plinva-test"}));
  ASSERT_TRUE((*clipboard)->set_data("public.utf8-plain-text", "plain"));
  ASSERT_TRUE((*clipboard)->set_data("public.html", "<b>bold</b>"));
  ASSERT_TRUE((*clipboard)->set_data("application/x-plinva-test", std::string("\0\1\2", 3)));
  platform::Desktop d;
  d.clipboard = *clipboard;
  auto snapshot = platform::input::backup_clipboard(d);
  // Another application copies; the snapshot comes back, as the other side sees it.
  ASSERT_EQ(ask("copy " + nlohmann::json("someone else").dump()), "ok");
  ASSERT_TRUE(platform::input::restore_clipboard(d, snapshot));
  auto targets = nlohmann::json::parse(ask("targets").substr(8));
  for (const char* t : {"text/html", "application/x-plinva-test", "UTF8_STRING"}) {
    EXPECT_NE(std::find(targets.begin(), targets.end(), t), targets.end()) << t;
  }
  EXPECT_EQ(helper_clipboard(), "plain");
  EXPECT_EQ(snapshot.entries.size(), 3u);
}

// ---- focus and windows ----

TEST_F(X11Input, FocusNamesTheHelpersClassTitlePidAndDesktopEntry) {
  auto apps = dir_ / "data/applications";
  std::filesystem::create_directories(apps);
  std::ofstream(apps / "org.example.Helper.desktop")
      << "[Desktop Entry]\nType=Application\nName=Helper App\nExec=helper %U\nStartupWMClass=PlinvaHelper\n";
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  start_helper("Notes — draft", "PlinvaHelper");
  auto windows = platform::x11::X11Windows::create();
  ASSERT_TRUE(windows) << windows.error();
  auto focus = (*windows)->frontmost_focus();
  ASSERT_TRUE(focus) << focus.error();
  EXPECT_EQ(focus->app_name, "Helper App");
  EXPECT_EQ(focus->app_bundle_id, "org.example.Helper");
  EXPECT_EQ(focus->window_class, "PlinvaHelper");
  EXPECT_EQ(focus->window_title, "Notes — draft");
  EXPECT_EQ(focus->app_pid, static_cast<std::uint32_t>(helper_pid_));
  ASSERT_TRUE(focus->app_executable);
  EXPECT_NE(focus->app_executable->find("python"), std::string::npos) << *focus->app_executable;
  EXPECT_EQ(focus->window_id, static_cast<std::uint32_t>(helper_window_));
}

TEST_F(X11Input, WindowListShowsInputMethodPopupsSoTheCandidateCheckSeesThem) {
  auto windows = platform::x11::X11Windows::create();
  ASSERT_TRUE(windows) << windows.error();
  x_->create_class_window("Editor", "editor", "Editor", 10, 10, 600, 400);
  EXPECT_FALSE(platform::candidate_window::input_method_candidate_window_visible(**windows));
  // IBus shows its candidates in an override-redirect pop-up above everything.
  x_->create_class_window("", "ibus-ui-gtk3", "Ibus-ui-gtk3", 100, 100, 320, 40, true);
  auto list = (*windows)->on_screen_windows();
  ASSERT_TRUE(list);
  ASSERT_GE(list->size(), 2u);
  EXPECT_EQ(list->front().owner_name, "Ibus-ui-gtk3");
  EXPECT_EQ(list->at(1).owner_name, "Editor");
  ASSERT_TRUE(list->at(1).bounds);
  EXPECT_EQ(list->at(1).bounds->width, 600);
  EXPECT_TRUE(platform::candidate_window::input_method_candidate_window_visible(**windows));
}

// ---- text fields through AT-SPI ----

class X11TextField : public X11Input {
 protected:
  X11TextField() { with_bus_ = true; }
};

TEST_F(X11TextField, FocusedEntryOfAnotherApplicationIsReadAndWritten) {
  start_helper();
  ASSERT_EQ(ask("set " + nlohmann::json("hello world").dump()), "ok");
  auto windows = platform::x11::X11Windows::create();
  ASSERT_TRUE(windows);
  platform::atspi::AtspiAccessibility accessibility([w = *windows] { return w->focused_pid(); });
  ASSERT_TRUE(accessibility.system_wide_available());
  std::shared_ptr<platform::TextElement> element;
  // The application registers with the accessibility bus as it starts.
  ASSERT_TRUE(wait_until([&] {
    auto found = accessibility.focused_element();
    if (found && *found) element = *found;
    return element != nullptr;
  }, kLimit));
  EXPECT_EQ(element->string_attribute(platform::kAttrValue), "hello world");
  EXPECT_EQ(element->string_attribute(platform::kAttrRole), "AXTextField");
  EXPECT_EQ(element->is_settable(platform::kAttrValue), true);
  EXPECT_EQ(element->selected_range_location(), 11);
  EXPECT_EQ(element->set_string_attribute(platform::kAttrValue, "new 内容"), 0);
  EXPECT_EQ(entry_text(), "new 内容");
  // Without a selection the text goes in at the caret.
  ASSERT_EQ(ask("set " + nlohmann::json("new 内容").dump()), "ok");
  EXPECT_EQ(element->set_string_attribute(platform::kAttrSelectedText, "!"), 0);
  EXPECT_EQ(element->string_attribute(platform::kAttrValue), "new 内容!");
}

TEST_F(X11Input, WithoutAnAccessibilityBusTheFieldIsNotAvailable) {
  platform::atspi::AtspiAccessibility accessibility(nullptr);
  EXPECT_FALSE(accessibility.system_wide_available());
  EXPECT_FALSE(accessibility.focused_element().has_value());
}

// ---- without X11 ----

TEST(X11Unavailable, EveryPartSaysGlobalInputIsNotAvailable) {
  ::unsetenv("DISPLAY");
  auto build = platform::x11::make_desktop(std::make_shared<rt::SystemClock>());
  ASSERT_TRUE(build.unavailable);
  EXPECT_EQ(*build.unavailable, "Global input is not available on this desktop: no X11 display (DISPLAY is not set)");
  auto ran = build.desktop.key_tap->run([](const KeyEvent&) { return TapVerdict::Pass; }, [] {}, {});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), *build.unavailable);
  EXPECT_FALSE(platform::input::type_text(build.desktop, "x"));
  EXPECT_FALSE(build.desktop.clipboard->write_text("x"));
}

TEST(X11Terminals, PasteShortcutTakesShiftOnlyInTerminals) {
  using platform::x11::WindowClass;
  ::setenv("PLINVA_TERMINAL_CLASSES", "MyTerm, other", 1);
  EXPECT_TRUE(platform::x11::is_terminal_class(WindowClass{"kitty", "kitty"}));
  EXPECT_TRUE(platform::x11::is_terminal_class(WindowClass{"gnome-terminal-server", "Gnome-terminal"}));
  EXPECT_TRUE(platform::x11::is_terminal_class(WindowClass{"myterm", "MyTerm"}));
  EXPECT_FALSE(platform::x11::is_terminal_class(WindowClass{"gedit", "Gedit"}));
  ::unsetenv("PLINVA_TERMINAL_CLASSES");
  EXPECT_FALSE(platform::x11::is_terminal_class(WindowClass{"myterm", "MyTerm"}));
}

}  // namespace
