#include "chat/cancel_handle.hpp"

namespace chat::runner::cancel_handle {

std::optional<std::stop_source> CancelSlot::install() {
  rt::MutexLock lock(mutex_);
  if (installed_) return std::nullopt;
  installed_.emplace();
  return installed_;
}

bool CancelSlot::cancel() {
  std::optional<std::stop_source> turn;
  {
    rt::MutexLock lock(mutex_);
    turn = installed_;
  }
  if (!turn) return false;
  // Outside the lock: the turn's waits end in the callbacks this calls.
  turn->request_stop();
  return true;
}

void CancelSlot::clear(const std::stop_source& cancel) {
  rt::MutexLock lock(mutex_);
  if (installed_ && *installed_ == cancel) installed_.reset();
}

bool CancelSlot::busy() const {
  rt::MutexLock lock(mutex_);
  return installed_.has_value();
}

}  // namespace chat::runner::cancel_handle
