#include "chat/cancel_handle.hpp"

namespace chat::runner::cancel_handle {

std::optional<CancelFlag> CancelSlot::install() {
  std::lock_guard lock(mutex_);
  if (flag_) return std::nullopt;
  flag_ = std::make_shared<std::atomic<bool>>(false);
  stop_ = std::stop_source();
  return flag_;
}

bool CancelSlot::cancel() {
  std::lock_guard lock(mutex_);
  if (!flag_) return false;
  flag_->exchange(true);
  stop_.request_stop();
  return true;
}

void CancelSlot::clear(const CancelFlag& flag) {
  std::lock_guard lock(mutex_);
  if (flag_ == flag) flag_.reset();
}

bool CancelSlot::busy() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(flag_);
}

std::stop_token CancelSlot::stop_token(const CancelFlag& flag) const {
  std::lock_guard lock(mutex_);
  if (!flag || flag_ != flag) return {};
  return stop_.get_token();
}

CancelSlot& slot() {
  static CancelSlot instance;
  return instance;
}

}  // namespace chat::runner::cancel_handle
