#pragma once
// The keyboard trigger settings. Their twelve keys have no object of their
// own in config.json: they stand in the top-level object, beside the keys of
// AppConfig, which carries this record flattened.
#include <optional>
#include <string>

#include "config/hotkey.hpp"
#include "config/record.hpp"

namespace config::hotkey_config {

// Present: the unified mode (one combination, short and long press); the
// name only decides the action of a press whose action is absent.
enum class UnifiedHotkeyMode { ShortPressRecord, LongPressRecord };

enum class PressAction {
  VoiceInput,      // the press starts voice input
  VoiceAssistant,  // the press starts a voice-assistant request
  None,            // the press does nothing (not the same as an absent action)
};

// In-class initialisers are what a missing key reads as; defaults() is the
// record of a new configuration.
struct HotkeyConfig {
  std::string hotkey = "Alt+Space";  // oldest single hotkey text, carried over unchanged
  std::optional<hotkey::HotkeyCombo> recording_hotkey;  // dual mode: hold to record
  std::optional<hotkey::HotkeyCombo> freemode_hotkey;   // dual mode: press to start and stop
  std::optional<std::string> macos_recording_key;       // older single-key names
  std::optional<std::string> windows_recording_key;
  std::optional<std::string> macos_freemode_key;
  std::optional<std::string> windows_freemode_key;
  std::optional<UnifiedHotkeyMode> unified_hotkey_mode;  // absent: the dual mode
  std::optional<hotkey::HotkeyCombo> unified_hotkey;
  std::optional<PressAction> short_press_action;
  std::optional<PressAction> long_press_action;
  std::optional<bool> esc_cancel_enabled;  // false: Escape does not cancel; absent acts as true

  bool operator==(const HotkeyConfig&) const = default;

  static HotkeyConfig defaults();

  // The action of a short or long press in the unified mode: the stored
  // action, else the one the mode implies.
  PressAction short_action() const;
  PressAction long_action() const;
};

PressAction default_short_press_action(UnifiedHotkeyMode mode);
PressAction default_long_press_action(UnifiedHotkeyMode mode);

const record::Enum<UnifiedHotkeyMode>& describe(record::Tag<UnifiedHotkeyMode>);
const record::Enum<PressAction>& describe(record::Tag<PressAction>);
const record::Record<HotkeyConfig>& describe(record::Tag<HotkeyConfig>);

}  // namespace config::hotkey_config
