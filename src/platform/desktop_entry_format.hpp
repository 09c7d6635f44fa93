#pragma once
// Writing values into a desktop entry file (XDG): a program's login entry, a
// link handler's entry.
#include <string>
#include <string_view>

namespace platform::desktop_entry_format {

// A string value: backslashes escaped, line breaks as "\n" and "\r", so the
// value cannot end its line and add a key.
std::string string_value(std::string_view text);

// One argument of the Exec key, as it is written in the file: quoted (spaces
// and reserved characters stay one argument, '%' doubled so it is no field
// code), then escaped as a string value: the two layers the launcher undoes.
std::string exec_argument(std::string_view word);

}  // namespace platform::desktop_entry_format
