#pragma once
// The hotkey settings the keyboard and mouse monitors act on, and the focus
// snapshot they keep.
//
// TEMPORARY ADAPTER: the configuration records (HotkeyConfig with its press
// actions and unified mode, and FocusInfo) are being built on another branch.
// Until they land, this header holds the least the monitors need; afterwards it
// turns into a conversion from config::HotkeyConfig and an alias of
// config::FocusInfo, and nothing else changes.
#include <optional>

#include "hotkey.hpp"
#include "platform/focus.hpp"

namespace keyboard {

enum class PressAction { VoiceInput, VoiceAssistant, None };
enum class UnifiedHotkeyMode { ShortPressRecord, LongPressRecord };

struct HotkeySettings {
  // Legacy dual mode (no unified mode): hold to record / tap to toggle.
  std::optional<hotkey::HotkeyCombo> recording_hotkey;
  std::optional<hotkey::HotkeyCombo> freemode_hotkey;
  // Unified mode: one hotkey, short and long press actions.
  std::optional<UnifiedHotkeyMode> unified_hotkey_mode;
  std::optional<hotkey::HotkeyCombo> unified_hotkey;
  std::optional<PressAction> short_press_action;
  std::optional<PressAction> long_press_action;
};

using FocusInfo = platform::FrontmostFocus;

// The one place a platform focus answer becomes a FocusInfo.
inline FocusInfo to_focus_info(const platform::FrontmostFocus& focus) { return focus; }

}  // namespace keyboard
