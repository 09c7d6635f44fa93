#include "agent/env_sanitizer.hpp"

#include <array>
#include <cstdint>

#include "base/unicode_text.hpp"

namespace agent::env_sanitizer {
namespace {

constexpr std::array<std::string_view, 39> kBlocked = {
    "NODE_OPTIONS",      "NODE_PATH",        "PYTHONHOME",      "PYTHONPATH",
    "PYTHONSTARTUP",     "PYTHONBREAKPOINT", "BASH_ENV",        "ENV",
    "SHELLOPTS",         "PS4",              "PROMPT_COMMAND",  "IFS",
    "GIT_EDITOR",        "GIT_EXTERNAL_DIFF", "GIT_SEQUENCE_EDITOR", "GIT_EXEC_PATH",
    "GIT_SSH",           "GIT_SSH_COMMAND",  "GIT_ASKPASS",     "GIT_HOOK_PATH",
    "GIT_TEMPLATE_DIR",  "EDITOR",           "VISUAL",          "SUDO_EDITOR",
    "SUDO_ASKPASS",      "NODE_TLS_REJECT_UNAUTHORIZED", "SSLKEYLOGFILE", "CC",
    "CXX",               "CFLAGS",           "LDFLAGS",         "RUSTC_WRAPPER",
    "DOTNET_STARTUP_HOOKS", "SHELL",         "GCONV_PATH",      "VIMINIT",
    "EXINIT",            "GVIMINIT",         "EMACSLOADPATH",
};
constexpr std::array<std::string_view, 3> kBlockedPrefixes = {"DYLD_", "LD_", "BASH_FUNC_"};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Byte length of the white-space character at `pos`, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t pos) {
  auto c = static_cast<unsigned char>(text[pos]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (pos + len > text.size()) return 0;
  auto decoded = unicode_text::decode_utf8(text.substr(pos, len));
  return decoded.size() == 1 && unicode_text::is_space(decoded[0]) ? len : 0;
}

}  // namespace

bool is_dangerous_env_var(std::string_view name) {
  const std::string upper = ascii_upper(name);
  for (auto blocked : kBlocked) {
    if (upper == blocked) return true;
  }
  for (auto prefix : kBlockedPrefixes) {
    if (std::string_view(upper).starts_with(prefix)) return true;
  }
  return false;
}

std::map<std::string, std::string> sanitize_shell_env(std::map<std::string, std::string> env) {
  std::erase_if(env, [](const auto& entry) { return is_dangerous_env_var(entry.first); });
  return env;
}

std::optional<std::string> has_dangerous_leading_env(std::string_view command) {
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < command.size()) {
      std::size_t len = space_at(command, pos);
      if (len == 0) break;
      pos += len;
    }
  };
  skip_space();
  while (pos < command.size()) {
    std::size_t end = pos;
    while (end < command.size() && space_at(command, end) == 0) ++end;
    std::string_view word = command.substr(pos, end - pos);
    std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = word.substr(0, eq);
    if (name.empty() || !is_name_start(name[0])) return std::nullopt;
    for (char c : name) {
      if (!is_name_char(c)) return std::nullopt;
    }
    if (is_dangerous_env_var(name)) return std::string(name);
    pos = end;
    skip_space();
  }
  return std::nullopt;
}

}  // namespace agent::env_sanitizer
