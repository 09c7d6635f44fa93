#pragma once
// What makes a key combination usable as a hotkey, and the older single-key
// macOS trigger names turned into combinations.
#include <string_view>

#include "hotkey.hpp"
#include "result.hpp"

namespace hotkey {

// The label shown for a key ("Left Ctrl", "Esc", "3", "↑").
std::string_view key_label(KeySpec key);

// Nothing when the combination can be a hotkey, else the English reason.
Status validate(const HotkeyCombo& combo);

// "Fn", "Option", "Control", "Command" (trimmed, case-sensitive); anything
// else becomes Fn with a warning. Never fails.
HotkeyCombo from_legacy_macos(std::string_view name);

}  // namespace hotkey
