#pragma once
// The kind of recording a trigger asked for.
#include <cstdint>
#include <string_view>

namespace config {

enum class RecordingMode : std::uint8_t { None = 0, PressHold = 1, Toggle = 2 };

// "none", "press-hold", "toggle": the form the front end receives.
constexpr std::string_view to_event_text(RecordingMode mode) {
  switch (mode) {
    case RecordingMode::PressHold: return "press-hold";
    case RecordingMode::Toggle: return "toggle";
    default: return "none";
  }
}

// "None", "PressHold", "Toggle": the form log lines show.
constexpr std::string_view to_log_text(RecordingMode mode) {
  switch (mode) {
    case RecordingMode::PressHold: return "PressHold";
    case RecordingMode::Toggle: return "Toggle";
    default: return "None";
  }
}

}  // namespace config
