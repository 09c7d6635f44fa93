#include "chat/cancel_handle.hpp"

namespace chat::runner::cancel_handle {

std::optional<std::stop_source> CancelSlot::install() {
  std::lock_guard lock(mutex_);
  if (installed_) return std::nullopt;
  installed_.emplace();
  return installed_;
}

bool CancelSlot::cancel() {
  std::lock_guard lock(mutex_);
  if (!installed_) return false;
  installed_->request_stop();
  return true;
}

void CancelSlot::clear(const std::stop_source& cancel) {
  std::lock_guard lock(mutex_);
  if (installed_ && *installed_ == cancel) installed_.reset();
}

bool CancelSlot::busy() const {
  std::lock_guard lock(mutex_);
  return installed_.has_value();
}

CancelSlot& slot() {
  static CancelSlot instance;
  return instance;
}

}  // namespace chat::runner::cancel_handle
