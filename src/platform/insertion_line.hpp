#pragma once
// The line of texts waiting to go into the focused application: one at a
// time, in the order their places were taken.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <set>
#include <stop_token>

#include "rt/clock.hpp"
#include "rt/mutex.hpp"

namespace platform {

// Thread-safe.
class InsertionLine {
 public:
  // A place in the line; given up when dropped (or moved from).
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();
    // Waits until every earlier place was given up: true at once when it
    // already was; false when `bound` passed or `stop` asked first.
    bool wait(rt::Duration bound, std::stop_token stop = {}) const;

   private:
    friend class InsertionLine;
    Place(std::shared_ptr<InsertionLine> line, std::uint64_t number) : line_(std::move(line)), number_(number) {}
    std::shared_ptr<InsertionLine> line_;
    std::uint64_t number_ = 0;
  };

  // A place after every place taken so far. Never waits.
  static Place take(const std::shared_ptr<InsertionLine>& line);

  // The program's end: a text going in stops at its next piece and every
  // place still waiting fails, so that the end waits for no insertion.
  void end();
  // Set by end(); what a text going in stops on.
  std::stop_token ending() const { return ending_.get_token(); }

 private:
  void give_up(std::uint64_t number);
  bool wait_for(std::uint64_t number, rt::Duration bound, std::stop_token stop);

  std::stop_source ending_;
  rt::Mutex mutex_;
  std::condition_variable_any turn_;
  std::uint64_t next_ GUARDED_BY(mutex_) = 0;
  std::uint64_t serving_ GUARDED_BY(mutex_) = 0;
  std::set<std::uint64_t> given_up_early_ GUARDED_BY(mutex_);  // places dropped before their turn
};

}  // namespace platform
