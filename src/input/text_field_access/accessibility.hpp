#pragma once
// The Accessibility way into the focused field: no keystrokes, no clipboard.
#include <expected>
#include <string>
#include <string_view>

#include "base/edition.hpp"
#include "base/result.hpp"
#include "input/text_field_access/text_field_content.hpp"
#include "platform/desktop.hpp"

namespace text_field_access::accessibility {

inline constexpr std::string_view kNotEditable = edition::text("这个文本框不可编辑", "This text field cannot be edited");

Result<TextFieldContent> read_selection(const platform::Desktop& desktop);
Result<TextFieldContent> read_all(const platform::Desktop& desktop);
// A failed write of the whole field: a field that takes no edits is told
// apart, since no other way of writing may be tried on it.
struct WriteFailure {
  bool not_editable = false;
  std::string message;
};
// Both writes read the field back and fail when it did not take the text.
Status replace_selection(const platform::Desktop& desktop, std::string_view text);
std::expected<void, WriteFailure> replace_all(const platform::Desktop& desktop, std::string_view text);
Result<TextFieldContent> get_info(const platform::Desktop& desktop);

}  // namespace text_field_access::accessibility
