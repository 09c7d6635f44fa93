#pragma once
// The stop button's way to a running chat turn (the chat runner keeps the
// slot): the turn installs a cancel,
// the stop command asks for it, the turn clears it when it ends. The cancel
// is the turn's one stop: it ends the model request in flight and every
// running tool at once. One turn at a time: a second install while a turn
// holds the slot is refused, and a turn clears only its own cancel, so a
// late clear never disarms a newer turn's stop.
#include <optional>
#include <stop_token>

#include "rt/mutex.hpp"

namespace chat::runner::cancel_handle {

class CancelSlot {
 public:
  // A fresh cancel, or nothing while another turn's cancel is installed.
  std::optional<std::stop_source> install();
  // Asks for the installed cancel; false when no turn is running.
  bool cancel();
  // Empties the slot when it holds `cancel`.
  void clear(const std::stop_source& cancel);
  bool busy() const;

 private:
  mutable rt::Mutex mutex_;
  std::optional<std::stop_source> installed_ GUARDED_BY(mutex_);
};

// Clears the slot when the turn that installed `cancel` ends, however it ends.
class Installed {
 public:
  Installed(CancelSlot& slot, std::stop_source cancel) : slot_(&slot), cancel_(std::move(cancel)) {}
  ~Installed() { slot_->clear(cancel_); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
  std::stop_token token() const { return cancel_.get_token(); }

 private:
  CancelSlot* slot_;
  std::stop_source cancel_;
};

}  // namespace chat::runner::cancel_handle
