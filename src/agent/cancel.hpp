#pragma once
// The cancel of the running voice-assistant agent, and Escape as a way to
// ask for it. Every run has one cancel (a stop source) that reaches its model
// request and its running tools; the slot below holds the cancel of the run
// the user's Escape and cancel button reach.
#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>

#include "rt/change_signal.hpp"
#include "rt/mutex.hpp"

namespace platform {
class Shell;
}

namespace agent::cancel {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The voice-assistant run the user's cancel reaches, and the flag that tells
// whether one is going. Each run takes a fresh cancel, so a cancel never
// outlives its run or reaches a newer one; a run's end clears the flag only
// while the run still holds the slot, so an older run that ends late leaves
// a newer one cancellable. Thread-safe.
class AssistantRunSlot {
 public:
  // `active` is set while the installed run goes; `changed` is told after
  // each change of it (either may be empty).
  AssistantRunSlot(Flag active, std::shared_ptr<const rt::ChangeSignal> changed);

  // A fresh cancel for a new run, installed in the slot.
  std::stop_source take_for_new_run();
  // The run whose cancel is `run` is going (true) or has ended (false);
  // nothing changes when another run holds the slot.
  void set_active(const std::stop_token& run, bool on);
  // Asks the installed run to stop; false when no run was installed or its
  // stop was asked for already.
  bool request_cancel();
  bool active() const { return active_ && active_->load(); }
  const Flag& active_flag() const { return active_; }

 private:
  void tell();

  mutable rt::Mutex mutex_;
  std::optional<std::stop_source> installed_ GUARDED_BY(mutex_);
  Flag active_;
  std::shared_ptr<const rt::ChangeSignal> changed_;
};

struct EscapeTarget {
  platform::Shell* shell = nullptr;
  std::shared_ptr<AssistantRunSlot> run;  // the running voice-assistant run
  Flag text_insertion;                    // the program is pasting or typing into another application
};

inline constexpr const char* kCancelRequestedEvent = "agent-cancel-requested";

// True when this press requested the cancel: a run is going, no text is
// being inserted, and no cancel was already under way (two presses cancel
// once). Thread-safe.
bool try_trigger_agent_cancel_from_esc(const EscapeTarget& target);

}  // namespace agent::cancel
