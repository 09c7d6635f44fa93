#pragma once
// The keys a hotkey may use and a key combination as stored in the
// configuration ({"keys": [...], "block_keys": ...}).
#include <string>
#include <vector>

#include "config/record.hpp"

namespace hotkey {

// Declaration order is the stored order of names.
enum class KeySpec {
  LCtrl,
  RCtrl,
  LShift,
  RShift,
  LAlt,
  RAlt,
  LWin,
  RWin,
  CapsLock,
  LCmd,
  RCmd,
  LOption,
  ROption,
  LControl,
  RControl,
  Fn,
  A,
  B,
  C,
  D,
  E,
  F,
  G,
  H,
  I,
  J,
  K,
  L,
  M,
  N,
  O,
  P,
  Q,
  R,
  S,
  T,
  U,
  V,
  W,
  X,
  Y,
  Z,
  Num0,
  Num1,
  Num2,
  Num3,
  Num4,
  Num5,
  Num6,
  Num7,
  Num8,
  Num9,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  F13,
  F14,
  F15,
  F16,
  F17,
  F18,
  F19,
  F20,
  F21,
  F22,
  F23,
  F24,
  Space,
  Enter,
  Tab,
  Backspace,
  Escape,
  Delete,
  Insert,
  NumLock,
  ScrollLock,
  PrintScreen,
  Pause,
  UpArrow,
  DownArrow,
  LeftArrow,
  RightArrow,
  Home,
  End,
  PageUp,
  PageDown,
  Minus,
  Equal,
  LeftBracket,
  RightBracket,
  Semicolon,
  Quote,
  Comma,
  Period,
  Slash,
  Backslash,
  Backtick,
};

struct HotkeyCombo {
  std::vector<KeySpec> keys;  // in the user's order
  bool block_keys = true;     // matched key events are withheld from the focused application

  bool operator==(const HotkeyCombo&) const = default;
};

// The stored name of a key ("RCmd", "Num0", "F12").
const std::string& key_name(KeySpec key);

const config::record::Enum<KeySpec>& describe(config::record::Tag<KeySpec>);
const config::record::Record<HotkeyCombo>& describe(config::record::Tag<HotkeyCombo>);

}  // namespace hotkey
