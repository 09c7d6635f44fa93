#pragma once
// Mutes the system's sound output while a recording runs and restores exactly
// the state it found: a user who had muted the output keeps it muted, and only
// a mute applied here is ever undone.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/process_runner.hpp"
#include "base/result.hpp"
#include "platform/audio.hpp"
#include "rt/mutex.hpp"

namespace system_mute {

// Where muting is done: the output device layer first, the "pactl" command as
// the fallback.
struct Backend {
  std::shared_ptr<platform::OutputMute> output;  // none: go straight to the command
  std::shared_ptr<process_runner::Runner> runner;  // none: real processes
  std::chrono::milliseconds command_limit{3000};
};

// The program's one output mute; the recording flow holds it. Thread-safe.
class SystemMute {
 public:
  explicit SystemMute(Backend backend = {});

  // True when it muted the output now; false when it was already muted by us
  // or muting failed (failures are logged only).
  bool apply_mute();
  // True when it restored the output now.
  bool remove_mute();

 private:
  struct DeviceSaved {
    std::string device;
    bool was_muted = false;
  };
  struct CommandSaved {
    bool was_muted = false;
  };
  using SavedMuteState = std::variant<DeviceSaved, CommandSaved>;

  // The work of both, with `mutex_` held: true mutes (saving the previous
  // state), false restores it.
  Status set_mute(bool mute) REQUIRES(mutex_);
  Status mute() REQUIRES(mutex_);
  Status mute_through_device() REQUIRES(mutex_);
  Status restore() REQUIRES(mutex_);

  const Backend backend_;
  // Serialises apply and remove so that a start and a stop cannot interleave
  // between the flag test and the device calls; guards the two below.
  rt::Mutex mutex_;
  bool applied_ GUARDED_BY(mutex_) = false;
  std::optional<SavedMuteState> saved_ GUARDED_BY(mutex_);
};

}  // namespace system_mute
