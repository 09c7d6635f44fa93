#pragma once
// Mutes the system's sound output while a recording runs and restores exactly
// the state it found: a user who had muted the output keeps it muted, and only
// a mute applied here is ever undone. Thread-safe.
#include <chrono>
#include <memory>

#include "base/process_runner.hpp"
#include "base/result.hpp"
#include "platform/audio.hpp"

namespace system_mute {

// Where muting is done: the output device layer first, the "pactl" command as
// the fallback. Installed once at start-up; tests install fakes.
struct Backend {
  std::shared_ptr<platform::OutputMute> output;  // none: go straight to the command
  std::shared_ptr<process_runner::Runner> runner;  // none: real processes
  std::chrono::milliseconds command_limit{3000};
};
void set_backend(Backend backend);

// True when it muted the output now; false when it was already muted by us or
// muting failed (failures are logged only).
bool apply_mute();
// True when it restored the output now.
bool remove_mute();
// The work of both: true mutes (saving the previous state), false restores it.
Status set_mute(bool mute);

// Forgets the applied mute and the saved state (tests only).
void reset_state();

}  // namespace system_mute
