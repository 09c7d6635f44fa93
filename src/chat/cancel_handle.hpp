#pragma once
// The stop button's way to a running chat turn: the turn installs a flag, the
// stop command sets it, the turn clears it when it ends. One turn at a time:
// a second install while a turn holds the slot is refused, and a turn clears
// only its own flag, so a late clear never disarms a newer turn's stop.
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "agent/cancel.hpp"

namespace chat::runner::cancel_handle {

using CancelFlag = agent::cancel::Flag;

class CancelSlot {
 public:
  // A fresh flag, or nothing while another turn's flag is installed.
  std::optional<CancelFlag> install();
  // Sets the installed flag; false when no turn is running.
  bool cancel();
  // Empties the slot when it holds `flag`.
  void clear(const CancelFlag& flag);
  bool busy() const;
  // Asked for when the flag of the installed turn is set, so that a request
  // in flight ends at once instead of at its next chunk; a token that is
  // never asked for when `flag` is not the installed one.
  std::stop_token stop_token(const CancelFlag& flag) const;

 private:
  mutable std::mutex mutex_;
  CancelFlag flag_;
  std::stop_source stop_;
};

// The one slot of the running program.
CancelSlot& slot();

// Clears the slot when the turn that installed `flag` ends, however it ends.
class Installed {
 public:
  Installed(CancelSlot& slot, CancelFlag flag) : slot_(&slot), flag_(std::move(flag)) {}
  ~Installed() { slot_->clear(flag_); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
  const CancelFlag& flag() const { return flag_; }

 private:
  CancelSlot* slot_;
  CancelFlag flag_;
};

}  // namespace chat::runner::cancel_handle
