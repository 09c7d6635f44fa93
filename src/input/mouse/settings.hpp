#pragma once
// The mouse-trigger settings the mouse monitor acts on: the configuration's
// own record.
#include <string_view>

#include "config/mouse_trigger_config.hpp"

namespace mouse {

using config::mouse_trigger_config::MouseButton;
using MouseTriggerSettings = config::mouse_trigger_config::MouseTriggerConfig;
// Whether a monitor runs and in which mode follows from the settings alone.
using config::mouse_trigger_config::desired_mouse_monitor_state;
using config::mouse_trigger_config::MouseMonitorDesiredState;
using config::mouse_trigger_config::MouseMonitorInputs;
using config::mouse_trigger_config::MouseMonitorMode;
using config::mouse_trigger_config::to_string;

// "Left", "Right", "Middle", "Side1", "Side2".
inline std::string_view log_name(MouseButton button) { return config::mouse_trigger_config::display_label(button); }

inline std::string format_display(const MouseTriggerSettings& s) { return s.format_display(); }

}  // namespace mouse
