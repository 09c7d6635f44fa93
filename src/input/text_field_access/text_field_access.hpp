#pragma once
// Reading and writing the text field that has the keyboard focus in another
// application: Accessibility first, simulated copy and paste through the
// clipboard when that fails. Every result says which way produced it.
//
// The operations block their calling thread for the clipboard fallback's waits
// (on the desktop's clock); call them from a task or the blocking pool.
#include <string_view>

#include "base/result.hpp"
#include "input/text_field_access/text_field_content.hpp"
#include "platform/desktop.hpp"

namespace text_field_access {

// In a terminal a program runs behind the field: its keys reach that program
// (Ctrl+C interrupts it, a pasted line break runs a command). There the
// selection is read from the primary selection, and the whole field and
// every write are refused.
inline constexpr std::string_view kTerminalReadAll =
    "The window in front is a terminal: its whole text cannot be read without keystrokes that would reach the "
    "program running in it. Use read_selection to read what the user selected there.";
inline constexpr std::string_view kTerminalWrite =
    "The window in front is a terminal: text typed or pasted there goes to the program running in it (a line break "
    "runs a command), so nothing was written. Give the text to the user in your answer instead.";

Result<TextFieldContent> read_selection(const platform::Desktop& desktop);
Result<TextFieldContent> read_all(const platform::Desktop& desktop);
Status replace_selection(const platform::Desktop& desktop, std::string_view text);
// Refuses a field that Accessibility reports as not editable instead of
// selecting all and pasting over it.
Status replace_all(const platform::Desktop& desktop, std::string_view text);
Status insert_at_cursor(const platform::Desktop& desktop, std::string_view text);
Result<TextFieldContent> get_info(const platform::Desktop& desktop);

}  // namespace text_field_access
