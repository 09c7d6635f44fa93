#pragma once
// Whether an input method shows its candidate list: Enter then commits
// composed text instead of sending a message. Judged from the on-screen window
// list by size, opacity and the owner's or window's name.
#include <optional>
#include <string_view>

#include "platform/window_list.hpp"

namespace platform::candidate_window {

// True when a non-empty `text` contains one of the input-method keywords,
// letter case ignored.
bool text_contains_input_method_keyword(std::optional<std::string_view> text);
// Never fails: windows with missing or odd attributes are skipped.
bool input_method_candidate_window_visible(WindowList& windows);

}  // namespace platform::candidate_window
