#include "hotkey_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/text.hpp"
#include "logging.hpp"

namespace hotkey {

namespace {

bool is_alphanumeric(KeySpec k) {
  return (k >= KeySpec::A && k <= KeySpec::Z) || (k >= KeySpec::Num0 && k <= KeySpec::Num9);
}

const char* modifier_family_name(KeySpec k) {
  switch (k) {
    case KeySpec::LCtrl: case KeySpec::RCtrl: case KeySpec::LControl: case KeySpec::RControl:
      return "ctrl";
    case KeySpec::LShift: case KeySpec::RShift:
      return "shift";
    case KeySpec::LAlt: case KeySpec::RAlt: case KeySpec::LOption: case KeySpec::ROption:
      return "alt";
    case KeySpec::LWin: case KeySpec::RWin: case KeySpec::LCmd: case KeySpec::RCmd:
      return "cmd";
    case KeySpec::CapsLock:
      return "capslock";
    default:
      return nullptr;
  }
}

std::string_view system_shortcut_name(KeySpec k) {
  switch (k) {
    case KeySpec::LShift: case KeySpec::RShift: return "Shift";
    case KeySpec::LCmd: case KeySpec::RCmd: return "Cmd";
    case KeySpec::LOption: case KeySpec::ROption: return "Option";
    case KeySpec::LControl: case KeySpec::RControl: return "Control";
    case KeySpec::Fn: return "Fn";
    default: return key_label(k);
  }
}

// Shortcuts the macOS system keeps for itself.
const std::vector<std::vector<std::string_view>> kSystemShortcuts = {
    {"Cmd", "C"}, {"Cmd", "V"}, {"Cmd", "X"}, {"Cmd", "Z"}, {"Cmd", "Shift", "Z"}, {"Cmd", "A"},
    {"Cmd", "S"}, {"Cmd", "P"}, {"Cmd", "N"}, {"Cmd", "M"}, {"Cmd", "H"}, {"Cmd", "F"},
    {"Cmd", "G"}, {"Cmd", "Shift", "G"}, {"Cmd", ","}, {"Cmd", "Q"}, {"Cmd", "W"}, {"Cmd", "R"},
    {"Cmd", "T"}, {"Cmd", "Shift", "T"}, {"Cmd", "Tab"}, {"Cmd", "Space"}, {"Cmd", "Option", "Space"},
    {"Cmd", "Shift", "3"}, {"Cmd", "Shift", "4"}, {"Cmd", "Shift", "5"}, {"Cmd", "Option", "Esc"},
    {"Cmd", "Option", "D"}, {"Cmd", "Delete"}, {"Cmd", "Shift", "Delete"}, {"Cmd", "Shift", "Q"},
    {"Cmd", "B"}, {"Cmd", "I"}, {"Cmd", "U"}, {"Cmd", "="}, {"Cmd", "-"}, {"Cmd", "Option", "F"},
    {"Cmd", "Shift", "F"}, {"Control", "Space"}, {"Control", "↑"}, {"Control", "↓"},
    {"Control", "Cmd", "Q"}, {"Control", "Cmd", "Space"}, {"Control", "Cmd", "F"}, {"Fn", "F11"},
    {"Fn", "F12"},
};

}  // namespace

std::string_view key_label(KeySpec k) {
  switch (k) {
    case KeySpec::LCtrl: return "Left Ctrl";
    case KeySpec::RCtrl: return "Right Ctrl";
    case KeySpec::LShift: return "Left Shift";
    case KeySpec::RShift: return "Right Shift";
    case KeySpec::LAlt: return "Left Alt";
    case KeySpec::RAlt: return "Right Alt";
    case KeySpec::LWin: return "Left Win";
    case KeySpec::RWin: return "Right Win";
    case KeySpec::LCmd: return "Left Cmd";
    case KeySpec::RCmd: return "Right Cmd";
    case KeySpec::LOption: return "Left Option";
    case KeySpec::ROption: return "Right Option";
    case KeySpec::LControl: return "Left Control";
    case KeySpec::RControl: return "Right Control";
    case KeySpec::Num0: return "0";
    case KeySpec::Num1: return "1";
    case KeySpec::Num2: return "2";
    case KeySpec::Num3: return "3";
    case KeySpec::Num4: return "4";
    case KeySpec::Num5: return "5";
    case KeySpec::Num6: return "6";
    case KeySpec::Num7: return "7";
    case KeySpec::Num8: return "8";
    case KeySpec::Num9: return "9";
    case KeySpec::Escape: return "Esc";
    case KeySpec::UpArrow: return "↑";
    case KeySpec::DownArrow: return "↓";
    case KeySpec::LeftArrow: return "←";
    case KeySpec::RightArrow: return "→";
    case KeySpec::Minus: return "-";
    case KeySpec::Equal: return "=";
    case KeySpec::LeftBracket: return "[";
    case KeySpec::RightBracket: return "]";
    case KeySpec::Semicolon: return ";";
    case KeySpec::Quote: return "'";
    case KeySpec::Comma: return ",";
    case KeySpec::Period: return ".";
    case KeySpec::Slash: return "/";
    case KeySpec::Backslash: return "\\";
    case KeySpec::Backtick: return "`";
    default: return key_name(k);
  }
}

Status validate(const HotkeyCombo& combo) {
  const auto& keys = combo.keys;
  if (keys.empty()) return fail("Hotkey cannot be empty");
  if (keys.size() > 3) return fail("Hotkey supports up to 3 keys");
  if (std::all_of(keys.begin(), keys.end(), is_alphanumeric)) {
    return fail(
        "Hotkey must include at least one modifier key (Ctrl/Shift/Alt/Win) or non-alphanumeric key (e.g., "
        "function keys, symbol keys)");
  }
  if (keys.size() == 1 && keys[0] == KeySpec::Escape) {
    return fail("Escape alone is reserved for cancelling the running Agent");
  }
  std::set<std::string_view> families;
  for (KeySpec k : keys) {
    const char* family = modifier_family_name(k);
    if (family != nullptr && !families.insert(family).second) {
      return fail("Cannot use both left and right versions of the same modifier (e.g., Left Ctrl + Right Ctrl)");
    }
  }
  std::vector<std::string_view> names;
  for (KeySpec k : keys) names.push_back(system_shortcut_name(k));
  std::vector<std::string_view> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  for (auto entry : kSystemShortcuts) {
    std::sort(entry.begin(), entry.end());
    if (entry == sorted) return fail(fmt::format("{} is a macOS system reserved shortcut", fmt::join(names, "+")));
  }
  return {};
}

HotkeyCombo from_legacy_macos(std::string_view name) {
  std::string_view trimmed = config::text::trim(name);
  if (trimmed == "Fn") return {{KeySpec::Fn}, false};
  if (trimmed == "Option") return {{KeySpec::LOption}, true};
  if (trimmed == "Control") return {{KeySpec::LControl}, true};
  if (trimmed == "Command") return {{KeySpec::LCmd}, true};
  logging::warn("[Config] Unknown legacy macOS hotkey: {}, defaulting to Fn", name);
  return {{KeySpec::Fn}, false};
}

}  // namespace hotkey
