#pragma once
// The cards the start of a recording shows when a gate refuses it or the
// capture cannot start, each on its own task.
#include <string>
#include <string_view>

#include "recording/recording_context.hpp"

namespace recording {

enum class GateCard {
  TaskBusy,         // busy gate, voice-input processing only; leaves the overlay
  DeviceError,      // no input device
  LlmNotConfigured, // assistant without a usable language model
  Member,           // member requirement (the type is the blocking kind)
  AsrError,         // speech service not usable
  StartFailed,      // the capture could not start; the caller hides the overlay
};

// Shows the card of `type`, then hides the overlay unless the card leaves it
// or a recording has started since.
void spawn_gate_card(const AppHandle& app, GateCard card, std::string type);

// A hotkey or trigger button that another program holds: the card says which.
// Shown beside the shell, so that the monitor's thread never waits for a window.
inline constexpr std::string_view kHotkeyUnavailableCard = "hotkey-unavailable";
void show_hotkey_unavailable_card(platform::Shell* shell, std::string text);
// A monitor whose tap stopped working after its start: logged, and the same card.
void tell_monitor_failure(platform::Shell* shell, std::string text);

}  // namespace recording
