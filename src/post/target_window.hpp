#pragma once
// The window a text spoken into one window would reach now, judged before
// its first key goes out: by dictation and by the assistant's delivery alike.
#include <optional>

#include "config/focus_info.hpp"
#include "platform/desktop.hpp"

namespace post {

struct TargetWindow {
  // The application window in front, taken before the focus is compared:
  // what the comparison passes is that window, and keys go to it or nowhere.
  // None: no application window has the focus.
  std::optional<platform::KeyReader> reader;
  // The focus now against the one the text was spoken in.
  config::WindowMatch match = config::WindowMatch::Unknown;
  // The window the text was spoken in, now: closed, hidden or still there.
  platform::WindowState spoken = platform::WindowState::Unknown;
};

TargetWindow judge_target_window(const platform::Desktop& desktop, const std::optional<config::FocusInfo>& spoken);

}  // namespace post
