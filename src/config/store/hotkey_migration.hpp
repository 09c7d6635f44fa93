#pragma once
// Keeps a stored hotkey record usable across its three layouts (one text,
// two combinations per platform, one unified combination with press actions).
#include "base/result.hpp"
#include "config/hotkey_config.hpp"

namespace config::hotkey_config {

// Fills missing values, carries older layouts forward, normalises the older
// Windows key names and resolves clashing per-platform keys. Logs the steps.
HotkeyConfig merge_with_defaults(const HotkeyConfig& stored);

// An older record that held only one hotkey: no mode, no recording
// combination, and a toggle combination or a unified hotkey.
bool is_single_hotkey_layout(const HotkeyConfig& record);

// Copies the ten keyboard-hotkey fields of `source` onto `target`
// (`hotkey` and `esc_cancel_enabled` stay).
void preserve_keyboard_hotkey_from(HotkeyConfig& target, const HotkeyConfig& source);

// Puts the default unified hotkey back when the active layout has none.
void repair_missing_keyboard_hotkey_from_defaults(HotkeyConfig& record);

// Nothing when the record is usable, else the text the settings page shows.
Status validate(const HotkeyConfig& record);

// The active layout holds a combination with at least one key.
bool has_usable_keyboard_hotkey(const HotkeyConfig& record);

}  // namespace config::hotkey_config
