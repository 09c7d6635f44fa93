#include "platform/fake/opener.hpp"

namespace platform::fake {

Status FakeOpener::record(std::string call) {
  std::lock_guard lock(mutex_);
  if (failure_) {
    std::string error = std::move(*failure_);
    failure_.reset();
    return fail(std::move(error));
  }
  calls_.push_back(std::move(call));
  return {};
}

Status FakeOpener::open(const std::string& target) { return record("open " + target); }

Status FakeOpener::reveal(const std::filesystem::path& file) { return record("reveal " + file.string()); }

std::vector<std::string> FakeOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeOpener::fail_next(std::string error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

}  // namespace platform::fake
