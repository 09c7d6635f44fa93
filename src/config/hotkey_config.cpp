#include "config/hotkey_config.hpp"

namespace config::hotkey_config {

HotkeyConfig HotkeyConfig::defaults() {
  HotkeyConfig c;
  c.unified_hotkey_mode = UnifiedHotkeyMode::ShortPressRecord;
  c.unified_hotkey = hotkey::HotkeyCombo{{hotkey::KeySpec::RCmd}, true};
  c.short_press_action = PressAction::VoiceInput;
  c.long_press_action = PressAction::VoiceAssistant;
  return c;
}

PressAction default_short_press_action(UnifiedHotkeyMode mode) {
  return mode == UnifiedHotkeyMode::ShortPressRecord ? PressAction::VoiceInput
                                                     : PressAction::VoiceAssistant;
}

PressAction default_long_press_action(UnifiedHotkeyMode mode) {
  return mode == UnifiedHotkeyMode::ShortPressRecord ? PressAction::VoiceAssistant
                                                     : PressAction::VoiceInput;
}

PressAction HotkeyConfig::short_action() const {
  if (short_press_action) return *short_press_action;
  return default_short_press_action(unified_hotkey_mode.value_or(UnifiedHotkeyMode::ShortPressRecord));
}

PressAction HotkeyConfig::long_action() const {
  if (long_press_action) return *long_press_action;
  return default_long_press_action(unified_hotkey_mode.value_or(UnifiedHotkeyMode::ShortPressRecord));
}

const record::Enum<UnifiedHotkeyMode>& describe(record::Tag<UnifiedHotkeyMode>) {
  static const record::Enum<UnifiedHotkeyMode> e{{
      {UnifiedHotkeyMode::ShortPressRecord, "ShortPressRecord"},
      {UnifiedHotkeyMode::LongPressRecord, "LongPressRecord"},
  }};
  return e;
}

const record::Enum<PressAction>& describe(record::Tag<PressAction>) {
  static const record::Enum<PressAction> e{{
      {PressAction::VoiceInput, "VoiceInput"},
      {PressAction::VoiceAssistant, "VoiceAssistant"},
      {PressAction::None, "None"},
  }};
  return e;
}

// Every key is written every time, absent values as null.
const record::Record<HotkeyConfig>& describe(record::Tag<HotkeyConfig>) {
  return record::described<HotkeyConfig>("HotkeyConfig", [](auto& r) {
    r.field("hotkey", &HotkeyConfig::hotkey).or_default();
    r.field("recording_hotkey", &HotkeyConfig::recording_hotkey);
    r.field("freemode_hotkey", &HotkeyConfig::freemode_hotkey);
    r.field("macos_recording_key", &HotkeyConfig::macos_recording_key);
    r.field("windows_recording_key", &HotkeyConfig::windows_recording_key);
    r.field("macos_freemode_key", &HotkeyConfig::macos_freemode_key);
    r.field("windows_freemode_key", &HotkeyConfig::windows_freemode_key);
    r.field("unified_hotkey_mode", &HotkeyConfig::unified_hotkey_mode);
    r.field("unified_hotkey", &HotkeyConfig::unified_hotkey);
    r.field("short_press_action", &HotkeyConfig::short_press_action);
    r.field("long_press_action", &HotkeyConfig::long_press_action);
    r.field("esc_cancel_enabled", &HotkeyConfig::esc_cancel_enabled);
  });
}

}  // namespace config::hotkey_config
