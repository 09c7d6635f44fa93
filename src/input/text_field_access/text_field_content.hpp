#pragma once
// What the text-field access reads of a field and which way produced it, and
// the clipboard marker: what the interface (`text_field_access`) and both its
// ways (`accessibility`, `clipboard_fallback`) share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text_field_access {

enum class AccessMethod { Accessibility, ClipboardFallback };

// "Accessibility" or "ClipboardFallback".
std::string_view to_string(AccessMethod method);

struct TextFieldContent {
  std::optional<std::uint64_t> cursor_position;
  std::string app_name;
  std::optional<std::string> text;
  std::optional<std::string> selected_text;
  bool editable = false;
  AccessMethod method = AccessMethod::Accessibility;
};

// Zero-width space, non-joiner, joiner, word joiner, zero-width space: put on
// the clipboard before a simulated copy so that a copy that copied nothing is
// recognised.
inline constexpr std::string_view kClipboardMarker =
    "\u200B\u200C\u200D\u2060\u200B";

}  // namespace text_field_access
