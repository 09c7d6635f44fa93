#pragma once
// The keys a hotkey may use and a key combination as the configuration holds
// it. Key identities are the system's own: stored names ("LOption"), display
// labels and macOS virtual key codes; platform layers map their native codes
// onto the latter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/record.hpp"

namespace hotkey {

// Declaration order is part of the contract (indices 0 to 105).
enum class KeySpec : std::uint8_t {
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
  Backtick
};

inline constexpr std::size_t kKeySpecCount = 106;

enum class ModifierFamily : std::uint8_t { None, Ctrl, Shift, Alt, Cmd, CapsLock };

// Every key in declaration order.
const std::vector<KeySpec>& all_keys();
// The stored name, exactly the variant name ("RCmd", "Num0", "F12").
const std::string& key_name(KeySpec key);
// The key with this stored name (case-sensitive), if any.
std::optional<KeySpec> from_name(std::string_view name);
// The display label ("Left Option", "0", "Esc", "↑").
std::string_view label(KeySpec key);
// The name used against the system shortcut list ("Cmd", "Shift", else the label).
std::string_view shortcut_name(KeySpec key);
ModifierFamily modifier_family(KeySpec key);
std::optional<std::uint16_t> macos_keycode(KeySpec key);
std::optional<KeySpec> from_macos_keycode(std::uint16_t keycode);

// Stored as {"keys": [...], "block_keys": ...}.
struct HotkeyCombo {
  std::vector<KeySpec> keys;  // in the user's order
  bool block_keys = true;     // matched key events are withheld from the focused application
  bool operator==(const HotkeyCombo&) const = default;

  // Success, or the text the settings page shows.
  Status validate() const;
  // The older one-word macOS hotkey ("Option", "Control", "Command", "Fn").
  static HotkeyCombo from_legacy_macos(std::string_view text);
};

// Stored names joined by "+", for log lines ("LCmd+Space").
std::string keys_text(const std::vector<KeySpec>& keys);

const config::record::Enum<KeySpec>& describe(config::record::Tag<KeySpec>);
const config::record::Record<HotkeyCombo>& describe(config::record::Tag<HotkeyCombo>);

}  // namespace hotkey
