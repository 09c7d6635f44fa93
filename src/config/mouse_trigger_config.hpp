#pragma once
// Which mouse buttons start a recording: one by a long press, one by a short
// press (possibly the same). The on/off switch is AppConfig's
// enable_mouse_trigger; the record's own `enabled` is an older switch that is
// read and never written.
#include <optional>
#include <string>
#include <string_view>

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

// What the settings ask of the mouse monitor: whether one runs, and whether
// it starts recordings or only observes for total recall.
enum class MouseMonitorMode { TriggerAndObserve, ObserveOnly };
std::string_view to_string(MouseMonitorMode mode);

// What decides whether a monitor runs, read from the configuration.
struct MouseMonitorInputs {
  std::optional<bool> enable_mouse_trigger;
  std::optional<MouseTriggerConfig> mouse_trigger;
  // Total recall observation.
  bool ai_present = false;
  bool memory_learning_present = false;
  bool total_recall_enabled = false;
  std::optional<bool> recall_homepage_visible;
  std::optional<std::string> application_status;
  bool signed_in = false;
};

struct MouseMonitorDesiredState {
  MouseMonitorMode mode = MouseMonitorMode::ObserveOnly;
  MouseTriggerConfig settings;
};

// None: no monitor is needed.
std::optional<MouseMonitorDesiredState> desired_mouse_monitor_state(const MouseMonitorInputs& inputs);

const record::Enum<MouseButton>& describe(record::Tag<MouseButton>);
const record::Record<MouseTriggerConfig>& describe(record::Tag<MouseTriggerConfig>);

}  // namespace config::mouse_trigger_config
