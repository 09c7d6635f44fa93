#include "platform/fake/launch.hpp"

namespace platform::fake {

std::optional<std::string> FakeAutostart::take_failure() {
  auto failure = std::move(failure_);
  failure_.reset();
  return failure;
}

void FakeAutostart::fail_next(std::string error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

Status FakeAutostart::enable() {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure()) return fail(*failure);
  enabled_ = true;
  return {};
}

Status FakeAutostart::disable() {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure()) return fail(*failure);
  enabled_ = false;
  return {};
}

Result<bool> FakeAutostart::is_enabled() {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure()) return fail(*failure);
  return enabled_;
}

Status FakeRelauncher::relaunch() {
  std::lock_guard lock(mutex_);
  ++relaunches_;
  return fail("relaunched in a test");
}

int FakeRelauncher::relaunches() const {
  std::lock_guard lock(mutex_);
  return relaunches_;
}

}  // namespace platform::fake
