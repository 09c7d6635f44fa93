#include "config/hotkey.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/logging.hpp"
#include "base/unicode_text.hpp"

namespace hotkey {

namespace {

struct KeyRow {
  KeySpec key;
  std::string_view name;
  std::string_view label;
  std::string_view shortcut;
  int macos_code;  // -1: none
  ModifierFamily family;
};

constexpr KeyRow kKeys[] = {
    {KeySpec::LCtrl, "LCtrl", "Left Ctrl", "Left Ctrl", -1, ModifierFamily::Ctrl},
    {KeySpec::RCtrl, "RCtrl", "Right Ctrl", "Right Ctrl", -1, ModifierFamily::Ctrl},
    {KeySpec::LShift, "LShift", "Left Shift", "Shift", 56, ModifierFamily::Shift},
    {KeySpec::RShift, "RShift", "Right Shift", "Shift", 60, ModifierFamily::Shift},
    {KeySpec::LAlt, "LAlt", "Left Alt", "Left Alt", -1, ModifierFamily::Alt},
    {KeySpec::RAlt, "RAlt", "Right Alt", "Right Alt", -1, ModifierFamily::Alt},
    {KeySpec::LWin, "LWin", "Left Win", "Left Win", -1, ModifierFamily::Cmd},
    {KeySpec::RWin, "RWin", "Right Win", "Right Win", -1, ModifierFamily::Cmd},
    {KeySpec::CapsLock, "CapsLock", "CapsLock", "CapsLock", -1, ModifierFamily::CapsLock},
    {KeySpec::LCmd, "LCmd", "Left Cmd", "Cmd", 55, ModifierFamily::Cmd},
    {KeySpec::RCmd, "RCmd", "Right Cmd", "Cmd", 54, ModifierFamily::Cmd},
    {KeySpec::LOption, "LOption", "Left Option", "Option", 58, ModifierFamily::Alt},
    {KeySpec::ROption, "ROption", "Right Option", "Option", 61, ModifierFamily::Alt},
    {KeySpec::LControl, "LControl", "Left Control", "Control", 59, ModifierFamily::Ctrl},
    {KeySpec::RControl, "RControl", "Right Control", "Control", 62, ModifierFamily::Ctrl},
    {KeySpec::Fn, "Fn", "Fn", "Fn", 63, ModifierFamily::None},
    {KeySpec::A, "A", "A", "A", 0, ModifierFamily::None},
    {KeySpec::B, "B", "B", "B", 11, ModifierFamily::None},
    {KeySpec::C, "C", "C", "C", 8, ModifierFamily::None},
    {KeySpec::D, "D", "D", "D", 2, ModifierFamily::None},
    {KeySpec::E, "E", "E", "E", 14, ModifierFamily::None},
    {KeySpec::F, "F", "F", "F", 3, ModifierFamily::None},
    {KeySpec::G, "G", "G", "G", 5, ModifierFamily::None},
    {KeySpec::H, "H", "H", "H", 4, ModifierFamily::None},
    {KeySpec::I, "I", "I", "I", 34, ModifierFamily::None},
    {KeySpec::J, "J", "J", "J", 38, ModifierFamily::None},
    {KeySpec::K, "K", "K", "K", 40, ModifierFamily::None},
    {KeySpec::L, "L", "L", "L", 37, ModifierFamily::None},
    {KeySpec::M, "M", "M", "M", 46, ModifierFamily::None},
    {KeySpec::N, "N", "N", "N", 45, ModifierFamily::None},
    {KeySpec::O, "O", "O", "O", 31, ModifierFamily::None},
    {KeySpec::P, "P", "P", "P", 35, ModifierFamily::None},
    {KeySpec::Q, "Q", "Q", "Q", 12, ModifierFamily::None},
    {KeySpec::R, "R", "R", "R", 15, ModifierFamily::None},
    {KeySpec::S, "S", "S", "S", 1, ModifierFamily::None},
    {KeySpec::T, "T", "T", "T", 17, ModifierFamily::None},
    {KeySpec::U, "U", "U", "U", 32, ModifierFamily::None},
    {KeySpec::V, "V", "V", "V", 9, ModifierFamily::None},
    {KeySpec::W, "W", "W", "W", 13, ModifierFamily::None},
    {KeySpec::X, "X", "X", "X", 7, ModifierFamily::None},
    {KeySpec::Y, "Y", "Y", "Y", 16, ModifierFamily::None},
    {KeySpec::Z, "Z", "Z", "Z", 6, ModifierFamily::None},
    {KeySpec::Num0, "Num0", "0", "0", 29, ModifierFamily::None},
    {KeySpec::Num1, "Num1", "1", "1", 18, ModifierFamily::None},
    {KeySpec::Num2, "Num2", "2", "2", 19, ModifierFamily::None},
    {KeySpec::Num3, "Num3", "3", "3", 20, ModifierFamily::None},
    {KeySpec::Num4, "Num4", "4", "4", 21, ModifierFamily::None},
    {KeySpec::Num5, "Num5", "5", "5", 23, ModifierFamily::None},
    {KeySpec::Num6, "Num6", "6", "6", 22, ModifierFamily::None},
    {KeySpec::Num7, "Num7", "7", "7", 26, ModifierFamily::None},
    {KeySpec::Num8, "Num8", "8", "8", 28, ModifierFamily::None},
    {KeySpec::Num9, "Num9", "9", "9", 25, ModifierFamily::None},
    {KeySpec::F1, "F1", "F1", "F1", 122, ModifierFamily::None},
    {KeySpec::F2, "F2", "F2", "F2", 120, ModifierFamily::None},
    {KeySpec::F3, "F3", "F3", "F3", 99, ModifierFamily::None},
    {KeySpec::F4, "F4", "F4", "F4", 118, ModifierFamily::None},
    {KeySpec::F5, "F5", "F5", "F5", 96, ModifierFamily::None},
    {KeySpec::F6, "F6", "F6", "F6", 97, ModifierFamily::None},
    {KeySpec::F7, "F7", "F7", "F7", 98, ModifierFamily::None},
    {KeySpec::F8, "F8", "F8", "F8", 100, ModifierFamily::None},
    {KeySpec::F9, "F9", "F9", "F9", 101, ModifierFamily::None},
    {KeySpec::F10, "F10", "F10", "F10", 109, ModifierFamily::None},
    {KeySpec::F11, "F11", "F11", "F11", 103, ModifierFamily::None},
    {KeySpec::F12, "F12", "F12", "F12", 111, ModifierFamily::None},
    {KeySpec::F13, "F13", "F13", "F13", 105, ModifierFamily::None},
    {KeySpec::F14, "F14", "F14", "F14", 107, ModifierFamily::None},
    {KeySpec::F15, "F15", "F15", "F15", 113, ModifierFamily::None},
    {KeySpec::F16, "F16", "F16", "F16", 106, ModifierFamily::None},
    {KeySpec::F17, "F17", "F17", "F17", 64, ModifierFamily::None},
    {KeySpec::F18, "F18", "F18", "F18", 79, ModifierFamily::None},
    {KeySpec::F19, "F19", "F19", "F19", 80, ModifierFamily::None},
    {KeySpec::F20, "F20", "F20", "F20", 90, ModifierFamily::None},
    {KeySpec::F21, "F21", "F21", "F21", -1, ModifierFamily::None},
    {KeySpec::F22, "F22", "F22", "F22", -1, ModifierFamily::None},
    {KeySpec::F23, "F23", "F23", "F23", -1, ModifierFamily::None},
    {KeySpec::F24, "F24", "F24", "F24", -1, ModifierFamily::None},
    {KeySpec::Space, "Space", "Space", "Space", 49, ModifierFamily::None},
    {KeySpec::Enter, "Enter", "Enter", "Enter", 36, ModifierFamily::None},
    {KeySpec::Tab, "Tab", "Tab", "Tab", 48, ModifierFamily::None},
    {KeySpec::Backspace, "Backspace", "Backspace", "Backspace", 51, ModifierFamily::None},
    {KeySpec::Escape, "Escape", "Esc", "Esc", 53, ModifierFamily::None},
    {KeySpec::Delete, "Delete", "Delete", "Delete", 117, ModifierFamily::None},
    {KeySpec::Insert, "Insert", "Insert", "Insert", -1, ModifierFamily::None},
    {KeySpec::NumLock, "NumLock", "NumLock", "NumLock", -1, ModifierFamily::None},
    {KeySpec::ScrollLock, "ScrollLock", "ScrollLock", "ScrollLock", -1, ModifierFamily::None},
    {KeySpec::PrintScreen, "PrintScreen", "PrintScreen", "PrintScreen", -1, ModifierFamily::None},
    {KeySpec::Pause, "Pause", "Pause", "Pause", -1, ModifierFamily::None},
    {KeySpec::UpArrow, "UpArrow", "↑", "↑", 126, ModifierFamily::None},
    {KeySpec::DownArrow, "DownArrow", "↓", "↓", 125, ModifierFamily::None},
    {KeySpec::LeftArrow, "LeftArrow", "←", "←", 123, ModifierFamily::None},
    {KeySpec::RightArrow, "RightArrow", "→", "→", 124, ModifierFamily::None},
    {KeySpec::Home, "Home", "Home", "Home", 115, ModifierFamily::None},
    {KeySpec::End, "End", "End", "End", 119, ModifierFamily::None},
    {KeySpec::PageUp, "PageUp", "PageUp", "PageUp", 116, ModifierFamily::None},
    {KeySpec::PageDown, "PageDown", "PageDown", "PageDown", 121, ModifierFamily::None},
    {KeySpec::Minus, "Minus", "-", "-", 27, ModifierFamily::None},
    {KeySpec::Equal, "Equal", "=", "=", 24, ModifierFamily::None},
    {KeySpec::LeftBracket, "LeftBracket", "[", "[", 33, ModifierFamily::None},
    {KeySpec::RightBracket, "RightBracket", "]", "]", 30, ModifierFamily::None},
    {KeySpec::Semicolon, "Semicolon", ";", ";", 41, ModifierFamily::None},
    {KeySpec::Quote, "Quote", "'", "'", 39, ModifierFamily::None},
    {KeySpec::Comma, "Comma", ",", ",", 43, ModifierFamily::None},
    {KeySpec::Period, "Period", ".", ".", 47, ModifierFamily::None},
    {KeySpec::Slash, "Slash", "/", "/", 44, ModifierFamily::None},
    {KeySpec::Backslash, "Backslash", "\\", "\\", 42, ModifierFamily::None},
    {KeySpec::Backtick, "Backtick", "`", "`", 50, ModifierFamily::None},
};
static_assert(std::size(kKeys) == kKeySpecCount);

const KeyRow& row(KeySpec key) { return kKeys[static_cast<std::size_t>(key)]; }

constexpr std::uint16_t kMaxMacosKeycode = 126;

std::array<std::optional<KeySpec>, kMaxMacosKeycode + 1> build_keycode_table() {
  std::array<std::optional<KeySpec>, kMaxMacosKeycode + 1> table{};
  for (const auto& r : kKeys) {
    if (r.macos_code >= 0) table[static_cast<std::size_t>(r.macos_code)] = r.key;
  }
  return table;
}

// System-wide macOS shortcuts a hotkey must not take, by shortcut name.
const std::vector<std::vector<std::string_view>>& reserved_shortcuts() {
  static const std::vector<std::vector<std::string_view>> kReserved = {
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
  return kReserved;
}

bool is_alphanumeric(KeySpec key) {
  auto i = static_cast<int>(key);
  return (i >= static_cast<int>(KeySpec::A) && i <= static_cast<int>(KeySpec::Z)) ||
         (i >= static_cast<int>(KeySpec::Num0) && i <= static_cast<int>(KeySpec::Num9));
}

}  // namespace

const std::vector<KeySpec>& all_keys() {
  static const std::vector<KeySpec> keys = [] {
    std::vector<KeySpec> out;
    for (const auto& r : kKeys) out.push_back(r.key);
    return out;
  }();
  return keys;
}

const std::string& key_name(KeySpec key) { return config::record::name_of(key); }

const config::record::Enum<KeySpec>& describe(config::record::Tag<KeySpec>) {
  static const config::record::Enum<KeySpec> names = [] {
    config::record::Enum<KeySpec> e;
    for (const auto& r : kKeys) e.names.emplace_back(r.key, std::string(r.name));
    return e;
  }();
  return names;
}

const config::record::Record<HotkeyCombo>& describe(config::record::Tag<HotkeyCombo>) {
  return config::record::described<HotkeyCombo>("HotkeyCombo", [](auto& r) {
    r.field("keys", &HotkeyCombo::keys);
    r.field("block_keys", &HotkeyCombo::block_keys).or_default();
  });
}

std::optional<KeySpec> from_name(std::string_view name) {
  for (const auto& r : kKeys) {
    if (r.name == name) return r.key;
  }
  return std::nullopt;
}

std::string_view label(KeySpec key) { return row(key).label; }
std::string_view shortcut_name(KeySpec key) { return row(key).shortcut; }
ModifierFamily modifier_family(KeySpec key) { return row(key).family; }

std::optional<std::uint16_t> macos_keycode(KeySpec key) {
  int code = row(key).macos_code;
  if (code < 0) return std::nullopt;
  return static_cast<std::uint16_t>(code);
}

std::optional<KeySpec> from_macos_keycode(std::uint16_t keycode) {
  static const auto table = build_keycode_table();
  if (keycode > kMaxMacosKeycode) return std::nullopt;
  return table[keycode];
}

Status HotkeyCombo::validate() const {
  if (keys.empty()) return fail("Hotkey cannot be empty");
  if (keys.size() > 3) return fail("Hotkey supports up to 3 keys");
  if (std::all_of(keys.begin(), keys.end(), is_alphanumeric)) {
    return fail(
        "Hotkey must include at least one modifier key (Ctrl/Shift/Alt/Win) or non-alphanumeric key "
        "(e.g., function keys, symbol keys)");
  }
  if (keys.size() == 1 && keys.front() == KeySpec::Escape) {
    return fail("Escape alone is reserved for cancelling the running Agent");
  }
  std::set<ModifierFamily> families;
  for (auto key : keys) {
    auto family = modifier_family(key);
    if (family == ModifierFamily::None) continue;
    if (!families.insert(family).second) {
      return fail("Cannot use both left and right versions of the same modifier (e.g., Left Ctrl + Right Ctrl)");
    }
  }
  std::vector<std::string_view> names;
  for (auto key : keys) names.push_back(shortcut_name(key));
  std::vector<std::string_view> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  for (auto entry : reserved_shortcuts()) {
    std::sort(entry.begin(), entry.end());
    if (entry == sorted) {
      std::string joined;
      for (auto n : names) {
        if (!joined.empty()) joined += "+";
        joined += n;
      }
      return fail(joined + " is a macOS system reserved shortcut");
    }
  }
  return {};
}

HotkeyCombo HotkeyCombo::from_legacy_macos(std::string_view text) {
  auto word = unicode_text::trim(text);
  if (word == "Fn") return {{KeySpec::Fn}, false};
  if (word == "Option") return {{KeySpec::LOption}, true};
  if (word == "Control") return {{KeySpec::LControl}, true};
  if (word == "Command") return {{KeySpec::LCmd}, true};
  logging::warn("Unknown legacy macOS hotkey: {}, defaulting to Fn", text);
  return {{KeySpec::Fn}, false};
}

std::string keys_text(const std::vector<KeySpec>& keys) {
  std::string out;
  for (auto key : keys) {
    if (!out.empty()) out += "+";
    out += key_name(key);
  }
  return out;
}

}  // namespace hotkey
