#pragma once
// Which mouse buttons start a recording: one by a long press, one by a short
// press (possibly the same). The on/off switch is AppConfig's
// enable_mouse_trigger; the record's own `enabled` is an older switch that is
// read and never written.
#include <optional>
#include <string>

#include "config/record.hpp"

namespace config::mouse_trigger_config {

enum class MouseButton { Left, Right, Middle, Button4, Button5 };

struct MouseTriggerConfig {
  std::optional<bool> legacy_enabled;          // key `enabled`
  std::optional<MouseButton> recording_button;  // long press
  std::optional<MouseButton> freemode_button;   // short press

  bool operator==(const MouseTriggerConfig&) const = default;

  // Both presses on the middle button.
  static MouseTriggerConfig defaults();

  // "长按: Middle, 短按: Side1", or "未配置鼠标按键" with no button.
  std::string format_display() const;
  // "MouseTriggerConfig { legacy_enabled: None, recording_button: Some(Middle), ... }"
  std::string debug_text() const;
};

// "Left", "Right", "Middle", "Side1", "Side2".
const char* display_label(MouseButton button);

const record::Enum<MouseButton>& describe(record::Tag<MouseButton>);
const record::Record<MouseTriggerConfig>& describe(record::Tag<MouseTriggerConfig>);

}  // namespace config::mouse_trigger_config
