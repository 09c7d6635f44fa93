#include "config/hotkey.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/logging.hpp"

namespace {

using hotkey::HotkeyCombo;
using K = hotkey::KeySpec;

const std::string kModifierMsg =
    "Hotkey must include at least one modifier key (Ctrl/Shift/Alt/Win) or non-alphanumeric key (e.g., function "
    "keys, symbol keys)";
const std::string kLeftRightMsg =
    "Cannot use both left and right versions of the same modifier (e.g., Left Ctrl + Right Ctrl)";

TEST(HotkeyCombo, Validation) {
  struct Case {
    std::vector<K> keys;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {{K::F5}, ""},
      {{K::Fn}, ""},
      {{K::Space}, ""},
      {{K::A, K::Space}, ""},
      {{K::A}, kModifierMsg},
      {{K::Num1}, kModifierMsg},
      {{K::A, K::B, K::C}, kModifierMsg},
      {{K::Escape}, "Escape alone is reserved for cancelling the running Agent"},
      {{K::LShift, K::Escape}, ""},
      {{K::A, K::B, K::C, K::D}, "Hotkey supports up to 3 keys"},
      {{K::LShift, K::RShift, K::LCmd, K::Escape}, "Hotkey supports up to 3 keys"},
      {{}, "Hotkey cannot be empty"},
      {{K::LShift, K::RShift}, kLeftRightMsg},
      {{K::LCmd, K::LCmd}, kLeftRightMsg},
      {{K::LCtrl, K::RControl}, kLeftRightMsg},
      {{K::LWin, K::RCmd}, kLeftRightMsg},
      {{K::LAlt, K::ROption}, kLeftRightMsg},
      {{K::CapsLock, K::LShift}, ""},
      {{K::Fn, K::F11}, "Fn+F11 is a macOS system reserved shortcut"},
      {{K::LShift, K::LCmd, K::Num3}, "Shift+Cmd+3 is a macOS system reserved shortcut"},
      {{K::LCmd, K::RShift, K::Num6}, ""},
      {{K::Space, K::LCmd}, "Space+Cmd is a macOS system reserved shortcut"},
      {{K::LCmd, K::C}, "Cmd+C is a macOS system reserved shortcut"},
      {{K::LCtrl, K::C}, ""},
      {{K::LWin, K::C}, ""},
      {{K::LControl, K::Space}, "Control+Space is a macOS system reserved shortcut"},
      {{K::LCtrl, K::Space}, ""},
      {{K::RCmd, K::Delete}, "Cmd+Delete is a macOS system reserved shortcut"},
      {{K::RCmd, K::Backspace}, ""},
      {{K::LControl, K::UpArrow}, "Control+↑ is a macOS system reserved shortcut"},
      {{K::LCmd, K::Comma}, "Cmd+, is a macOS system reserved shortcut"},
      {{K::ROption, K::LCmd, K::Escape}, "Option+Cmd+Esc is a macOS system reserved shortcut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hotkey::keys_text(c.keys));
    auto result = HotkeyCombo{c.keys, true}.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(HotkeyCombo, FromLegacyMacos) {
  struct Case {
    std::string text;
    K key;
    bool block;
    bool warns;
  };
  const Case cases[] = {
      {"Fn", K::Fn, false, false},          {"Option", K::LOption, true, false},
      {" Option ", K::LOption, true, false}, {"\u3000Command\n", K::LCmd, true, false},
      {"Control", K::LControl, true, false}, {"option", K::Fn, false, true},
      {"", K::Fn, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    logging::Capture capture;
    auto combo = HotkeyCombo::from_legacy_macos(c.text);
    EXPECT_EQ(combo, (HotkeyCombo{{c.key}, c.block}));
    EXPECT_EQ(capture.contains("Unknown legacy macOS hotkey: " + c.text + ", defaulting to Fn"), c.warns);
  }
}

TEST(KeySpec, TablesAreComplete) {
  ASSERT_EQ(hotkey::all_keys().size(), 106u);
  int with_code = 0;
  std::set<std::uint16_t> codes;
  for (auto key : hotkey::all_keys()) {
    EXPECT_EQ(hotkey::from_name(hotkey::key_name(key)), key);
    if (auto code = hotkey::macos_keycode(key)) {
      ++with_code;
      EXPECT_TRUE(codes.insert(*code).second) << hotkey::key_name(key);
      EXPECT_EQ(hotkey::from_macos_keycode(*code), key);
    }
  }
  EXPECT_EQ(with_code, 90);
  EXPECT_EQ(hotkey::key_name(hotkey::all_keys()[105]), "Backtick");
  EXPECT_EQ(hotkey::key_name(hotkey::all_keys()[16]), "A");
  EXPECT_FALSE(hotkey::from_name("lcmd"));
}

TEST(KeySpec, KeycodesAndLabels) {
  for (std::uint16_t code : {57, 10, 52, 65, 78, 102, 127, 200, 65535}) {
    EXPECT_FALSE(hotkey::from_macos_keycode(code)) << code;
  }
  EXPECT_EQ(hotkey::from_macos_keycode(63), K::Fn);
  EXPECT_EQ(hotkey::from_macos_keycode(54), K::RCmd);
  EXPECT_EQ(hotkey::from_macos_keycode(0), K::A);
  EXPECT_EQ(hotkey::from_macos_keycode(126), K::UpArrow);
  EXPECT_EQ(hotkey::label(K::LOption), "Left Option");
  EXPECT_EQ(hotkey::label(K::Num0), "0");
  EXPECT_EQ(hotkey::label(K::Escape), "Esc");
  EXPECT_EQ(hotkey::label(K::Backslash), "\\");
  EXPECT_EQ(hotkey::label(K::F24), "F24");
  EXPECT_EQ(hotkey::shortcut_name(K::LCtrl), "Left Ctrl");
  EXPECT_EQ(hotkey::shortcut_name(K::ROption), "Option");
}

}  // namespace
