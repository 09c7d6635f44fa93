#pragma once
// How long typing into an X11 window waits on its reading.
#include <chrono>

namespace platform::x11 {

// How long typing waits on a window's reading.
struct ReadWaits {
  // The longest wait for a window to show it read a whole text typed into
  // it, while the keyboard map is watched for it: a busy window takes longer
  // than a ping's answer usually does, and a hung one holds its own text no
  // longer.
  std::chrono::milliseconds read{10000};
  // How long the keyboard map is watched for a window that cannot show it
  // read a text (it answers no ping): a change within that time is told,
  // since the window may still have been reading.
  std::chrono::milliseconds unanswered_watch{2000};
};

}  // namespace platform::x11
