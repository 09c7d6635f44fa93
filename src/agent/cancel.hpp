#pragma once
// Escape as a cancel of the running voice-assistant agent. Called on the
// keyboard monitor's thread when the recording cancel did not take the key.
#include <atomic>
#include <memory>

namespace platform {
class Shell;
}

namespace agent::cancel {

using Flag = std::shared_ptr<std::atomic<bool>>;

struct EscapeTarget {
  platform::Shell* shell = nullptr;
  Flag agent_active;    // a voice-assistant run is going
  Flag text_insertion;  // the program is pasting or typing into another application
  Flag cancel_token;    // what the run's loop reads
};

inline constexpr const char* kCancelRequestedEvent = "agent-cancel-requested";

// True when this press requested the cancel: a run is going, no text is
// being inserted, and no cancel was already under way (the token goes from
// false to true exactly once, so two presses cancel once). Thread-safe.
bool try_trigger_agent_cancel_from_esc(const EscapeTarget& target);

}  // namespace agent::cancel
