#include "platform/insertion_line.hpp"

#include <chrono>
#include <utility>

#include "rt/mutex.hpp"

namespace platform {

InsertionLine::Place::Place(Place&& other) noexcept
    : line_(std::exchange(other.line_, nullptr)), number_(other.number_) {}

InsertionLine::Place& InsertionLine::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (line_) line_->give_up(number_);
    line_ = std::exchange(other.line_, nullptr);
    number_ = other.number_;
  }
  return *this;
}

InsertionLine::Place::~Place() {
  if (line_) line_->give_up(number_);
}

bool InsertionLine::Place::wait(rt::Duration bound, std::stop_token stop) const {
  return !line_ || line_->wait_for(number_, bound, std::move(stop));
}

InsertionLine::Place InsertionLine::take(const std::shared_ptr<InsertionLine>& line) {
  if (!line) return {};
  rt::MutexLock lock(line->mutex_);
  return Place(line, line->next_++);
}

void InsertionLine::give_up(std::uint64_t number) {
  {
    rt::MutexLock lock(mutex_);
    if (number != serving_) {
      given_up_early_.insert(number);
      return;
    }
    ++serving_;
    // Places given up before their turn are passed over.
    while (given_up_early_.erase(serving_) > 0) ++serving_;
  }
  turn_.notify_all();
}

void InsertionLine::end() {
  {
    rt::MutexLock lock(mutex_);
    ending_.request_stop();
  }
  turn_.notify_all();
}

bool InsertionLine::wait_for(std::uint64_t number, rt::Duration bound, std::stop_token stop) {
  rt::UniqueLock lock(mutex_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound);
  const bool served = turn_.wait_until(lock, stop, until, [&]() REQUIRES(mutex_) {
    return serving_ == number || ending_.stop_requested();
  });
  return served && !ending_.stop_requested();
}

}  // namespace platform
