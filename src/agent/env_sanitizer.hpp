#pragma once
// Keeps the variables that steer interpreters, version control, editors,
// pagers, compilers and build tools, package managers, downloaders, TLS, the
// dynamic loader, the GUI toolkits' modules and the shell away from the
// agent's shell commands: a fixed list of names and their families (every
// "GIT_", "PERL...", "PYTHON...", "LD_", "CARGO_" variable, every
// "...PAGER", "..._OPTS", "...FLAGS", "..._MODULES", ...). This is defence in
// depth, not a boundary: the shell tool runs whatever the model writes with
// the user's rights, and a command can still set any variable inside a
// script it writes. The shell tool is no sandbox.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace agent::env_sanitizer {

// The fixed blocklist and the families (compared after ASCII upper-casing;
// a prefix alone included). "NODE_ENV" only names the program's mode and
// stays.
bool is_dangerous_env_var(std::string_view name);

// A copy without the blocked names; values are not looked at.
std::map<std::string, std::string> sanitize_shell_env(std::map<std::string, std::string> env);

// The first blocked name among the command's leading name=value words, as
// written; nothing once a word is not an assignment. Quotes are not read.
std::optional<std::string> has_dangerous_leading_env(std::string_view command);

}  // namespace agent::env_sanitizer
