#pragma once
// The desktop facilities of this process on X11: the taps, synthetic input,
// the clipboard, the focused window and the window list, and the focused text
// field through AT-SPI. Without an X11 session every part answers that
// global input is not available, and the rest of the program runs on.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"

namespace platform::x11 {

inline constexpr std::string_view kGlobalInputUnavailable = "Global input is not available on this desktop: {}";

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

struct DesktopBuild {
  Desktop desktop;
  // Why global input is not available (the whole text); none on X11.
  std::optional<std::string> unavailable;
  // Gives back what typing borrowed of the X server's keyboard map; the
  // program calls it on its way out, whatever ended it.
  std::function<void()> give_back;
};

// Logs nothing: the program tells the user once its logger is set up.
DesktopBuild make_desktop(std::shared_ptr<rt::Clock> clock, ReadWaits read_waits = {});

}  // namespace platform::x11
