#include "post/target_window.hpp"

namespace post {

TargetWindow judge_target_window(const platform::Desktop& desktop, const std::optional<config::FocusInfo>& spoken) {
  TargetWindow judged;
  if (desktop.input) judged.reader = desktop.input->application_reader();
  std::optional<config::FocusInfo> now;
  if (desktop.focus) {
    if (auto front = desktop.focus->frontmost_focus()) now = std::move(*front);
  }
  judged.match = config::match_window(spoken, now);
  if (spoken && spoken->window_id && desktop.input) judged.spoken = desktop.input->window_state(*spoken->window_id);
  return judged;
}

}  // namespace post
