#pragma once
// The mouse-trigger settings the mouse monitor acts on.
//
// TEMPORARY ADAPTER: config::MouseTriggerConfig and its MouseButton are being
// built on another branch. Until they land, this header holds the least the
// monitor needs; afterwards it turns into aliases and a conversion.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mouse {

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2, Button4 = 3, Button5 = 4 };

// "Left", "Right", "Middle", "Side1", "Side2".
constexpr std::string_view log_name(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return "Left";
    case MouseButton::Right: return "Right";
    case MouseButton::Middle: return "Middle";
    case MouseButton::Button4: return "Side1";
    default: return "Side2";
  }
}

struct MouseTriggerSettings {
  std::optional<bool> legacy_enabled;
  std::optional<MouseButton> recording_button;  // hold to record
  std::optional<MouseButton> freemode_button;   // click to toggle
};

// For log lines: "long-press: Middle, short-press: Middle".
inline std::string format_display(const MouseTriggerSettings& s) {
  auto text = [](const std::optional<MouseButton>& b) { return b ? std::string(log_name(*b)) : std::string("None"); };
  return "long-press: " + text(s.recording_button) + ", short-press: " + text(s.freemode_button);
}

}  // namespace mouse
