#pragma once
// The desktop's handler of the sign-in callback links: a desktop entry in the
// user's applications folder that opens "<scheme>://..." links with this
// program (another launch, which hands them to the running one).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/process_runner.hpp"
#include "base/result.hpp"

namespace url_scheme {

// "<scheme>-url-handler.desktop".
std::string desktop_entry_file_name(std::string_view scheme);

// The entry: hidden from menus, `Exec` the executable (quoted) with "%u",
// `MimeType` "x-scheme-handler/<scheme>;". Fails for an executable path that
// an entry cannot hold (a line break).
Result<std::string> desktop_entry_text(std::string_view scheme, std::string_view executable, std::string_view name);

// $XDG_DATA_HOME/applications (~/.local/share/applications when unset).
std::optional<std::filesystem::path> user_applications_dir();

// Writes the entry into `applications_dir` unless the same entry is there
// already, then has update-desktop-database refresh the folder's cache where
// that program is installed. True when the entry was written.
Result<bool> register_scheme_handler(const std::filesystem::path& applications_dir, std::string_view scheme,
                                     std::string_view executable, std::string_view name,
                                     process_runner::Runner& runner);

}  // namespace url_scheme
