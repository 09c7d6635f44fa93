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

// The kin of the names above, one family per line: whatever a variable of
// the family is called, it steers the same program.
struct Family {
  std::string_view text;
  enum { Exact, Prefix, Suffix } match;
};
constexpr Family kFamilies[] = {
    // The dynamic loader and the C library (the variables glibc itself
    // ignores for set-user-id programs).
    {"DYLD_", Family::Prefix}, {"LD_", Family::Prefix}, {"GLIBC_TUNABLES", Family::Exact},
    {"LOCPATH", Family::Exact}, {"NLSPATH", Family::Exact}, {"GETCONF_DIR", Family::Exact},
    {"MALLOC_TRACE", Family::Exact}, {"HOSTALIASES", Family::Exact}, {"RESOLV_HOST_CONF", Family::Exact},
    {"RES_OPTIONS", Family::Exact}, {"LOCALDOMAIN", Family::Exact}, {"NIS_PATH", Family::Exact},
    // The shells.
    {"BASH_", Family::Prefix}, {"BASHOPTS", Family::Exact}, {"ZDOTDIR", Family::Exact}, {"FPATH", Family::Exact},
    {"CDPATH", Family::Exact},
    // Interpreters: their options, start-up files and module paths.
    {"PYTHON", Family::Prefix}, {"PERL", Family::Prefix}, {"RUBY", Family::Prefix}, {"GEM_", Family::Prefix},
    {"NODE_", Family::Prefix}, {"NPM_CONFIG_", Family::Prefix}, {"JAVA_TOOL_OPTIONS", Family::Exact},
    {"_JAVA_OPTIONS", Family::Exact}, {"JDK_JAVA_OPTIONS", Family::Exact}, {"JAVA_OPTS", Family::Exact},
    {"CLASSPATH", Family::Exact}, {"LUA_", Family::Prefix}, {"TCLLIBPATH", Family::Exact},
    {"TCL_LIBRARY", Family::Exact}, {"TK_LIBRARY", Family::Exact}, {"PHPRC", Family::Exact},
    {"PHP_INI_SCAN_DIR", Family::Exact}, {"R_PROFILE", Family::Exact}, {"R_PROFILE_USER", Family::Exact},
    {"R_ENVIRON", Family::Exact}, {"R_ENVIRON_USER", Family::Exact}, {"R_LIBS", Family::Exact},
    {"R_LIBS_USER", Family::Exact}, {"JULIA_", Family::Prefix}, {"ERL_", Family::Prefix},
    {"GUILE_", Family::Prefix}, {"AWKPATH", Family::Exact}, {"AWKLIBPATH", Family::Exact},
    {"DOTNET_", Family::Prefix}, {"COMPLUS_", Family::Prefix}, {"CORECLR_", Family::Prefix},
    {"RUSTC_WORKSPACE_WRAPPER", Family::Exact},
    // Pagers, editors, helpers that ask for passwords, the browser.
    {"PAGER", Family::Suffix}, {"LESS", Family::Prefix}, {"MANOPT", Family::Exact}, {"EDITOR", Family::Suffix},
    {"ASKPASS", Family::Suffix}, {"SSH_ASKPASS_REQUIRE", Family::Exact}, {"BROWSER", Family::Exact},
    // Git as a whole: its configuration, directories, pager and helpers.
    {"GIT_", Family::Prefix},
    // TLS: the trusted roots, the library's configuration and key logs.
    {"SSL_", Family::Prefix}, {"OPENSSL_", Family::Prefix}, {"GNUTLS_", Family::Prefix},
    {"REQUESTS_CA_BUNDLE", Family::Exact},
    // Build tools and archivers: their start options, flags and files read
    // first ("MAVEN_OPTS", "JAVA_OPTIONS", "TAR_OPTIONS", "MAKEFLAGS", "GOFLAGS").
    {"_OPTS", Family::Suffix}, {"_OPTIONS", Family::Suffix}, {"FLAGS", Family::Suffix},
    {"MAKEFILES", Family::Exact}, {"RUSTC", Family::Prefix},
    // Package managers: their indexes, hooks and configuration files.
    {"CARGO_", Family::Prefix}, {"PIP_", Family::Prefix}, {"UV_", Family::Prefix}, {"CONDARC", Family::Exact},
    {"YARN_", Family::Prefix}, {"BUNDLE_", Family::Prefix}, {"BUNDLER_", Family::Prefix},
    {"COMPOSER", Family::Exact}, {"COMPOSER_", Family::Prefix},
    // Go's module downloads and toolchain: where it fetches from, what it
    // trusts unchecked, which toolchain it fetches and runs.
    {"GOPROXY", Family::Exact}, {"GONO", Family::Prefix}, {"GOPRIVATE", Family::Exact}, {"GOSUMDB", Family::Exact},
    {"GOINSECURE", Family::Exact}, {"GOTOOLCHAIN", Family::Exact}, {"GOVCS", Family::Exact},
    {"GOAUTH", Family::Exact}, {"GOENV", Family::Exact},
    // Downloaders and remote shells: their configuration and the program they run.
    {"CURL_", Family::Prefix}, {"WGETRC", Family::Exact}, {"_RSH", Family::Suffix}, {"INPUTRC", Family::Exact},
    // The modules loaded into any GUI program a command starts.
    {"_MODULES", Family::Suffix}, {"_MODULE_FILE", Family::Suffix}, {"_MODULE_DIR", Family::Suffix},
    {"GTK_PATH", Family::Exact}, {"PLUGIN_PATH", Family::Suffix}, {"GST_PLUGIN_", Family::Prefix},
    {"DRIVERS_PATH", Family::Suffix},
};

// Names of a blocked family that steer nothing but the program's own choices.
constexpr std::array<std::string_view, 1> kHarmless = {"NODE_ENV"};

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
  for (auto harmless : kHarmless) {
    if (upper == harmless) return false;
  }
  const std::string_view view(upper);
  for (const auto& family : kFamilies) {
    switch (family.match) {
      case Family::Exact:
        if (view == family.text) return true;
        break;
      case Family::Prefix:
        if (view.starts_with(family.text)) return true;
        break;
      case Family::Suffix:
        if (view.ends_with(family.text)) return true;
        break;
    }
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
