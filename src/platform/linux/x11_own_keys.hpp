#pragma once
// The key events this process posts through XTest, so that the key tap can
// tell them from the user's: X11 has no field in an event where a sender
// could mark its own, so the tap matches what the server reports from the
// XTest device against what was posted, in order.
#include <cstddef>
#include <deque>
#include <memory>

#include "rt/mutex.hpp"

namespace platform::x11 {

// Thread-safe.
class OwnKeyEvents {
 public:
  // The synthetic input posts only while a tap listens, so that nothing
  // posted before a tap started can later be taken for one of the user's
  // keys. Each listen() is ended by one unlisten().
  void listen();
  void unlisten();
  // Called just before the event goes to the server.
  void posted(unsigned x_keycode, bool press);
  // Whether this event is one of ours; it is forgotten then, with every
  // earlier one still expected (the server reports ours in the order posted,
  // so those never come).
  bool take(unsigned x_keycode, bool press);

 private:
  struct Posted {
    unsigned x_keycode;
    bool press;
  };
  // More than one long text's keys (with their Shift presses) can be
  // outstanding at once: typing no longer waits for the server after each key.
  static constexpr std::size_t kMaxExpected = 32768;
  rt::Mutex mutex_;
  int listeners_ GUARDED_BY(mutex_) = 0;
  std::deque<Posted> expected_ GUARDED_BY(mutex_);
};

}  // namespace platform::x11
