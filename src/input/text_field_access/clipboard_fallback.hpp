#pragma once
// The clipboard way into the focused field: simulated Cmd+C / Cmd+A / Cmd+V
// around a snapshot of the user's clipboard, which is put back afterwards,
// also when a step fails.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "input/text_field_access/text_field_content.hpp"
#include "platform/desktop.hpp"

namespace text_field_access::clipboard_fallback {

Result<TextFieldContent> read_selection(const platform::Desktop& desktop);
// With a selection: the selection alone, no full text, and no select-all,
// so the selection and the caret stay as they were. Without one: select-all
// and copy, the selection then collapsed at the end of the text.
Result<TextFieldContent> read_all(const platform::Desktop& desktop);
// Given `reader`, the paste goes only to that window.
Status replace_selection(const platform::Desktop& desktop, std::string_view text,
                         std::optional<platform::KeyReader> reader = std::nullopt);
Status insert_at_cursor(const platform::Desktop& desktop, std::string_view text);
// What a read without Accessibility gives: it cannot tell a read-only field,
// so the field counts as editable.
TextFieldContent fallback_content(std::string app_name, std::optional<std::string> selected,
                                  std::optional<std::string> full = std::nullopt);
// "Unknown" when the frontmost application has no name.
std::string get_app_name(const platform::Desktop& desktop);
// Nothing for no text, an empty text or exactly the marker.
std::optional<std::string> read_clipboard_text(const platform::Desktop& desktop);

}  // namespace text_field_access::clipboard_fallback
