// Typing and pasting into another application on every keyboard layout: the
// text must arrive as it was, whatever layout (setxkbmap) or layout group is
// active when it is typed, and whenever it was switched; the spare key codes
// typing borrows go back when a run ends; and each terminal gets the paste
// it binds.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/process_runner.hpp"
#include "platform/input.hpp"
#include "platform/key_tap.hpp"
#include "platform/linux/x11_synthetic_input.hpp"
#include "support/x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::kHangBound;
using test_support::wait_until;

class X11Typing : public test_support::X11Session {
 protected:
  // The layout of the whole server, as a user switches it.
  void set_layout(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-display", session_->display()};
    all.insert(all.end(), args.begin(), args.end());
    process_runner::SystemRunner run;
    auto ran = run.run("setxkbmap", all, kHangBound);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << ran->stderr_text;
  }
  void SetUp() override {
    X11Session::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!test_support::find_program("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed (scripts/setup.sh installs it)";
  }
  // Replaces the entry's text, types `text` and waits for it there.
  void type_into_entry(const platform::Desktop& d, const std::string& text) {
    ASSERT_EQ(ask("set " + nlohmann::json("").dump()), "ok");
    ASSERT_TRUE(platform::input::type_text(d, text));
    std::string seen;
    EXPECT_TRUE(wait_until([&] { return (seen = entry_text()) == text; }, kHangBound)) << seen;
  }
  bool has_spare_list() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(x_->get(), DefaultRootWindow(x_->get()),
                       XInternAtom(x_->get(), std::string(platform::x11::kSpareKeysProperty).c_str(), False), 0, 64,
                       False, AnyPropertyType, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return type != None;
  }
  // The key codes that carry `sym` now.
  std::vector<int> codes_of(KeySym sym) {
    std::vector<int> out;
    int min = 0, max = 0;
    XDisplayKeycodes(x_->get(), &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(x_->get(), static_cast<KeyCode>(min), max - min + 1, &per);
    for (int code = min; code <= max; ++code) {
      for (int i = 0; i < per; ++i) {
        if (syms[(code - min) * per + i] == sym) {
          out.push_back(code);
          break;
        }
      }
    }
    XFree(syms);
    return out;
  }
};

// What breaks on each layout: @ { } on the third level, y and z, the digits
// under Shift (French), accents the layout has and those it has not, CJK.
constexpr const char* kText = "Zebra yoghurt: 50 € @ {x} [1] <ä é ß ü ñ> 你好";

TEST_F(X11Typing, TextArrivesIntactOnEachLayoutSwitchedWhileTheProgramRuns) {
  start_helper();
  auto d = desktop();
  // The first text reads the keyboard map; every later one must follow the switch.
  type_into_entry(d, "start");
  for (const std::vector<std::string>& layout :
       {std::vector<std::string>{"de"}, {"fr"}, {"us", "-variant", "dvorak"}, {"us"}}) {
    SCOPED_TRACE(layout.front() + (layout.size() > 1 ? " " + layout.back() : ""));
    set_layout(layout);
    type_into_entry(d, kText);
  }
}

TEST_F(X11Typing, TextArrivesIntactInTheActiveGroupOfATwoLayoutKeyboard) {
  start_helper();
  set_layout({"-layout", "us,de"});
  auto d = desktop();
  type_into_entry(d, kText);
  // The second layout, as a layout switch key would lock it.
  ASSERT_TRUE(XkbLockGroup(x_->get(), XkbUseCoreKbd, 1));
  XSync(x_->get(), False);
  type_into_entry(d, kText);
  ASSERT_TRUE(XkbLockGroup(x_->get(), XkbUseCoreKbd, 0));
  XSync(x_->get(), False);
  type_into_entry(d, kText);
}

TEST_F(X11Typing, CapsLockDoesNotChangeTheTypedCase) {
  start_helper();
  set_layout({"de"});
  ASSERT_TRUE(XkbLockModifiers(x_->get(), XkbUseCoreKbd, LockMask, LockMask));
  XSync(x_->get(), False);
  auto d = desktop();
  type_into_entry(d, "Zebra ÄÖ äö 42");
  ASSERT_TRUE(XkbLockModifiers(x_->get(), XkbUseCoreKbd, LockMask, 0));
  XSync(x_->get(), False);
}

TEST_F(X11Typing, SpareKeyCodesAreGivenBackAndThoseOfARunThatDiedAreTakenBack) {
  const KeySym han = 0x01000000 | 0x4F60;  // 你
  // Text is typed only into a window that has the focus.
  const Window reader = x_->create_window("Reader", 10, 10, 200, 100, KeyPressMask);
  ASSERT_TRUE(x_->focus_when_viewable(reader, kHangBound));
  {
    platform::x11::X11SyntheticInput input(std::make_shared<platform::x11::OwnKeyEvents>());
    platform::Desktop d;
    d.input = std::shared_ptr<platform::SyntheticInput>(&input, [](auto*) {});
    d.clock = std::make_shared<rt::SystemClock>();
    ASSERT_TRUE(platform::input::type_text(d, "你"));
    EXPECT_EQ(codes_of(han).size(), 1u) << "typing borrows one spare code";
    input.give_back_spares();
    EXPECT_TRUE(codes_of(han).empty()) << "the program's exit gives it back";
  }

  // A run that dies without giving back (killed, crashed) leaves its code bound.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* input = new platform::x11::X11SyntheticInput(std::make_shared<platform::x11::OwnKeyEvents>());  // never given back
    platform::Desktop d;
    d.input = std::shared_ptr<platform::SyntheticInput>(input, [](auto*) {});
    d.clock = std::make_shared<rt::SystemClock>();
    ::_exit(platform::input::type_text(d, "你") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(codes_of(han).size(), 1u) << "the dead run's code is still bound";
  // A code someone else bound the same way, but not listed as ours, stays.
  const std::vector<int> before = codes_of(han);

  platform::x11::X11SyntheticInput next(std::make_shared<platform::x11::OwnKeyEvents>());
  ASSERT_TRUE(next.open_source(platform::EventSource::CombinedSession));
  EXPECT_TRUE(codes_of(han).empty()) << "the next start takes back what the dead run left";
  EXPECT_FALSE(has_spare_list()) << "nothing of the dead run is listed any more";

  // Only codes listed as ours are taken back.
  KeySym other[2] = {han, han};
  XChangeKeyboardMapping(x_->get(), before.front(), 2, other, 1);
  XSync(x_->get(), False);
  platform::x11::X11SyntheticInput third(std::make_shared<platform::x11::OwnKeyEvents>());
  ASSERT_TRUE(third.open_source(platform::EventSource::CombinedSession));
  EXPECT_EQ(codes_of(han), before) << "another program's binding is left alone";
}

// A window that cannot show it read its keys (it answers no ping) binds only
// part of the spare key codes, the rest of its text pasted; a window that can
// show it (a GTK entry) still types a text of more distinct characters than
// there are spare codes whole, rebinding them as it answers.
TEST_F(X11Typing, AWindowThatCannotShowItReadItsKeysLeavesSpareCodesForThoseThatCan) {
  // More distinct characters than spare codes, fewer than one text binds.
  const std::string cjk = "天地玄黄宇宙洪荒日月盈昃辰宿列张寒来暑往秋收冬藏闰余成岁";
  start_helper();
  auto d = desktop();
  const Window plain = x_->create_window("Plain", 10, 10, 200, 100, KeyPressMask);
  ASSERT_TRUE(x_->focus_when_viewable(plain, kHangBound));
  auto typed = platform::input::type_text(d, cjk);
  ASSERT_TRUE(typed) << typed.error();
  ASSERT_TRUE(typed->pasted_from) << "a window that answers no ping cannot show it read its keys";
  EXPECT_LT(*typed->pasted_from, 20u);

  ASSERT_TRUE(x_->focus_when_viewable(helper_window_, kHangBound));
  ASSERT_EQ(ask("set " + nlohmann::json("").dump()), "ok");
  typed = platform::input::type_text(d, cjk);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_FALSE(typed->pasted_from) << "typed from character " << typed->pasted_from.value_or(0) << " on";
  std::string seen;
  EXPECT_TRUE(wait_until([&] { return (seen = entry_text()) == cjk; }, kHangBound)) << seen;
}

// A window that shows it read its keys when the test lets it (it answers the
// typist's ping then): a keyboard map loaded before that answer may have
// turned what it read into other characters, and the typed text says so; one
// loaded after it changes nothing of the text.
TEST_F(X11Typing, AMapLoadedBeforeTheWindowShowedItReadTheTextIsReported) {
  const Atom ping = x_->atom("_NET_WM_PING");
  for (const bool loaded_before : {false, true}) {
    SCOPED_TRACE(loaded_before ? "loaded before the answer" : "loaded after the answer");
    const Window reader = x_->create_window("Reader", 10, 10, 200, 100, KeyPressMask);
    Atom protocols[] = {ping};
    XSetWMProtocols(x_->get(), reader, protocols, 1);
    ASSERT_TRUE(x_->focus_when_viewable(reader, kHangBound));
    platform::x11::X11SyntheticInput input(std::make_shared<platform::x11::OwnKeyEvents>());
    platform::TypedText typed;
    std::thread typing([&] { typed = input.type(U"typed words", {}); });
    // The typist asks once every key has gone out.
    XEvent asked{};
    const bool pinged = wait_until(
        [&] {
          while (XPending(x_->get()) > 0) {
            XNextEvent(x_->get(), &asked);
            if (asked.type == ClientMessage && static_cast<Atom>(asked.xclient.data.l[0]) == ping) return true;
          }
          return false;
        },
        kHangBound);
    if (loaded_before) set_layout({"de"});
    if (pinged) {
      const Window root = DefaultRootWindow(x_->get());
      asked.xclient.window = root;
      XSendEvent(x_->get(), root, False, SubstructureNotifyMask | SubstructureRedirectMask, &asked);
      XSync(x_->get(), False);
    }
    typing.join();
    if (!loaded_before) set_layout({"de"});
    EXPECT_TRUE(pinged) << "the typist did not ask the window whether it read the text";
    EXPECT_EQ(typed.end, platform::TypedText::End::Whole);
    EXPECT_EQ(typed.characters, 11u);
    EXPECT_EQ(typed.layout_changed, loaded_before);
    set_layout({"us"});
    XDestroyWindow(x_->get(), reader);
    XSync(x_->get(), False);
  }
}

// A shortcut meant for one window (a paste's) goes nowhere once another
// window has the focus, and to that window when it is meant for it.
TEST_F(X11Typing, AShortcutForAWindowThatLostTheFocusGoesNowhere) {
  const Window first = x_->create_window("First", 10, 10, 200, 100, KeyPressMask);
  const Window second = x_->create_window("Second", 220, 10, 200, 100, KeyPressMask);
  ASSERT_TRUE(x_->focus_when_viewable(first, kHangBound));
  platform::x11::X11SyntheticInput input(std::make_shared<platform::x11::OwnKeyEvents>());
  const auto spoken_for = input.application_reader();
  ASSERT_EQ(spoken_for, std::optional<platform::KeyReader>(first));
  ASSERT_TRUE(x_->focus_when_viewable(second, kHangBound));
  platform::SyntheticKeyEvent keys[2];
  for (int k = 0; k < 2; ++k) {
    keys[k].keycode = platform::input::kKeycodeV;
    keys[k].key_down = k == 0;
    keys[k].flags = platform::key_flags::kCommand;
  }
  EXPECT_EQ(input.post_for(*spoken_for, keys), platform::PostedFor::ReaderLost);
  EXPECT_TRUE(x_->drain(second).keys.empty()) << "the window that took the focus got the shortcut";
  EXPECT_TRUE(x_->drain(first).keys.empty());

  const auto now = input.application_reader();
  ASSERT_EQ(now, std::optional<platform::KeyReader>(second));
  EXPECT_EQ(input.post_for(*now, keys), platform::PostedFor::Posted);
  const auto seen = x_->drain(second).keys;
  EXPECT_NE(std::find(seen.begin(), seen.end(), static_cast<KeySym>(XK_v)), seen.end());
}

// A text of more characters outside the layout than one text binds spare
// codes for (each binding is a keyboard map change every client on the
// desktop takes in): the map changes stop at the bound, the rest is pasted,
// and the whole text arrives.
TEST_F(X11Typing, ATextFarOutsideTheLayoutChangesTheMapABoundedNumberOfTimes) {
  // 96 distinct characters, each once: every one needs a binding of its own.
  std::string cjk;
  for (char32_t c = 0x4E00; c < 0x4E00 + 96; ++c) {
    cjk += static_cast<char>(0xE0 | (c >> 12));
    cjk += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    cjk += static_cast<char>(0x80 | (c & 0x3F));
  }
  start_helper();
  auto d = desktop();
  ASSERT_EQ(ask("set " + nlohmann::json("").dump()), "ok");
  // The map changes every client is told of, as another client sees them.
  ASSERT_TRUE(x_->watch_map_changes());
  auto typed = platform::input::type_text(d, cjk);
  ASSERT_TRUE(typed) << typed.error();
  ASSERT_TRUE(typed->pasted_from) << "every character was typed";
  EXPECT_EQ(*typed->pasted_from, platform::x11::kBindingsPerText);
  EXPECT_EQ(typed->pasted_why, platform::input::TypedInsertion::PastedWhy::OutsideLayout);
  std::string seen;
  EXPECT_TRUE(wait_until([&] { return (seen = entry_text()) == cjk; }, kHangBound)) << seen;
  const std::size_t changes = x_->map_changes();
  EXPECT_GT(changes, 0u);
  EXPECT_LE(changes, platform::x11::kBindingsPerText);
}

TEST(X11Terminals, EachKnownTerminalGetsThePasteItBinds) {
  using platform::x11::TerminalPaste;
  using platform::x11::WindowClass;
  const struct {
    WindowClass window_class;
    std::optional<TerminalPaste> paste;
  } kCases[] = {
      {{"xterm", "XTerm"}, TerminalPaste::PrimaryShiftInsert},
      {{"urxvt", "URxvt"}, TerminalPaste::PrimaryShiftInsert},
      {{"st-256color", "St"}, TerminalPaste::ClipboardCtrlShiftV},
      {{"Alacritty", "Alacritty"}, TerminalPaste::ClipboardCtrlShiftV},
      {{"kitty", "kitty"}, TerminalPaste::ClipboardCtrlShiftV},
      {{"gnome-terminal-server", "Gnome-terminal"}, TerminalPaste::ClipboardCtrlShiftV},
      {{"konsole", "konsole"}, TerminalPaste::ClipboardCtrlShiftV},
      {{"xfce4-terminal", "Xfce4-terminal"}, TerminalPaste::ClipboardCtrlShiftV},
      {{"terminator", "Terminator"}, TerminalPaste::ClipboardCtrlShiftV},
      {{"tilix", "Tilix"}, TerminalPaste::ClipboardCtrlShiftV},
      {{"gedit", "Gedit"}, std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(platform::x11::terminal_paste(c.window_class), c.paste) << c.window_class.klass;
  }
}

}  // namespace
