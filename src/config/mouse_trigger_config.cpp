#include "config/mouse_trigger_config.hpp"

namespace config::mouse_trigger_config {

namespace {

const char* variant_name(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return "Left";
    case MouseButton::Right: return "Right";
    case MouseButton::Middle: return "Middle";
    case MouseButton::Button4: return "Button4";
    case MouseButton::Button5: return "Button5";
  }
  return "Middle";
}

std::string debug_button(const std::optional<MouseButton>& button) {
  return button ? std::string("Some(") + variant_name(*button) + ")" : "None";
}

}  // namespace

MouseTriggerConfig MouseTriggerConfig::defaults() {
  return MouseTriggerConfig{std::nullopt, MouseButton::Middle, MouseButton::Middle};
}

const char* display_label(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return "Left";
    case MouseButton::Right: return "Right";
    case MouseButton::Middle: return "Middle";
    case MouseButton::Button4: return "Side1";
    case MouseButton::Button5: return "Side2";
  }
  return "Middle";
}

std::string MouseTriggerConfig::format_display() const {
  std::string out;
  if (recording_button) out += std::string("长按: ") + display_label(*recording_button);
  if (freemode_button) {
    if (!out.empty()) out += ", ";
    out += std::string("短按: ") + display_label(*freemode_button);
  }
  return out.empty() ? "未配置鼠标按键" : out;
}

std::string MouseTriggerConfig::debug_text() const {
  std::string enabled =
      legacy_enabled ? std::string("Some(") + (*legacy_enabled ? "true" : "false") + ")" : "None";
  return "MouseTriggerConfig { legacy_enabled: " + enabled +
         ", recording_button: " + debug_button(recording_button) +
         ", freemode_button: " + debug_button(freemode_button) + " }";
}

std::string_view to_string(MouseMonitorMode mode) {
  return mode == MouseMonitorMode::TriggerAndObserve ? "TriggerAndObserve" : "ObserveOnly";
}

std::optional<MouseMonitorDesiredState> desired_mouse_monitor_state(const MouseMonitorInputs& in) {
  const bool observe = in.ai_present && in.memory_learning_present && in.total_recall_enabled &&
                       in.recall_homepage_visible.value_or(true) && in.signed_in &&
                       in.application_status == std::optional<std::string>("approved");
  MouseMonitorDesiredState desired;
  if (in.enable_mouse_trigger.value_or(false)) {
    desired.mode = MouseMonitorMode::TriggerAndObserve;
  } else if (observe) {
    desired.mode = MouseMonitorMode::ObserveOnly;
  } else {
    return std::nullopt;
  }
  desired.settings = in.mouse_trigger.value_or(MouseTriggerConfig{false, MouseButton::Middle, MouseButton::Middle});
  return desired;
}

const record::Enum<MouseButton>& describe(record::Tag<MouseButton>) {
  static const record::Enum<MouseButton> e{{
      {MouseButton::Left, "left"},
      {MouseButton::Right, "right"},
      {MouseButton::Middle, "middle"},
      {MouseButton::Button4, "button4"},
      {MouseButton::Button5, "button5"},
  }};
  return e;
}

// `enabled` alone has a default, so a short array fails at the first button.
const record::Record<MouseTriggerConfig>& describe(record::Tag<MouseTriggerConfig>) {
  return record::described<MouseTriggerConfig>("MouseTriggerConfig", [](auto& r) {
    r.field("enabled", &MouseTriggerConfig::legacy_enabled).or_default().never_written();
    r.field("recording_button", &MouseTriggerConfig::recording_button);
    r.field("freemode_button", &MouseTriggerConfig::freemode_button);
  });
}

}  // namespace config::mouse_trigger_config
