#include "agent/env_sanitizer.hpp"

#include <gtest/gtest.h>

namespace {

namespace env = agent::env_sanitizer;

TEST(EnvSanitizer, BlocksListedNamesAndPrefixesInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"LD_PRELOAD", true},     {"ld_preload", true},  {"Ld_Library_Path", true}, {"dyld_insert_libraries", true},
      {"bash_func_ls%%", true}, {"LD_", true},         {"SHELL", true},           {"node_options", true},
      {"EMACSLOADPATH", true},  {"IFS", true},         {"LD", false},             {"NODE_ENV", false},
      {"PATH", false},          {"HOME", false},       {"XLD_PRELOAD", false},    {"", false},
  };
  for (const auto& [name, blocked] : cases) EXPECT_EQ(env::is_dangerous_env_var(name), blocked) << name;
}

// What steers an interpreter, the loader, a pager, git or TLS goes by its
// family, not only by the names listed one by one.
TEST(EnvSanitizer, BlocksTheFamiliesOfInterpretersLoadersPagersGitAndTls) {
  const std::pair<const char*, bool> cases[] = {
      {"PERL5OPT", true},        {"PERL5LIB", true},         {"RUBYOPT", true},          {"RUBYLIB", true},
      {"JAVA_TOOL_OPTIONS", true}, {"_JAVA_OPTIONS", true},  {"GLIBC_TUNABLES", true},   {"LESSOPEN", true},
      {"PAGER", true},           {"GIT_PAGER", true},        {"GIT_CONFIG_GLOBAL", true}, {"GIT_DIR", true},
      {"git_config_count", true}, {"LUA_INIT", true},        {"LUA_INIT_5_4", true},     {"TCLLIBPATH", true},
      {"PYTHONWARNINGS", true},  {"PYTHONINSPECT", true},    {"SSL_CERT_FILE", true},    {"SSL_CERT_DIR", true},
      {"OPENSSL_CONF", true},    {"HOSTALIASES", true},      {"MANPAGER", true},         {"BROWSER", true},
      {"SYSTEMD_PAGER", true},   {"SSH_ASKPASS", true},      {"NODE_EXTRA_CA_CERTS", true}, {"NPM_CONFIG_SCRIPT_SHELL", true},
      {"CURL_CA_BUNDLE", true},  {"CORECLR_PROFILER_PATH", true}, {"BASH_XTRACEFD", true}, {"ZDOTDIR", true},
      {"NODE_ENV", false},       {"LANG", false},            {"TERM", false},            {"DISPLAY", false},
      {"SSH_AUTH_SOCK", false},  {"XDG_RUNTIME_DIR", false}, {"USER", false},            {"LC_ALL", false},
  };
  for (const auto& [name, blocked] : cases) EXPECT_EQ(env::is_dangerous_env_var(name), blocked) << name;
  EXPECT_EQ(env::has_dangerous_leading_env("PERL5OPT=-Mx perl -e 1"), "PERL5OPT");
  EXPECT_EQ(env::has_dangerous_leading_env("LANG=C GIT_PAGER=x git log"), "GIT_PAGER");
}

// Build tools' start options and flags, package managers, downloaders and
// remote shells, and the modules any GUI program a command starts would load:
// each goes by its family, so the names not listed here go too.
TEST(EnvSanitizer, BlocksBuildToolsPackageManagersDownloadersAndGuiModulesByFamily) {
  const std::pair<const char*, bool> cases[] = {
      {"MAVEN_OPTS", true},          {"GRADLE_OPTS", true},          {"ANT_OPTS", true},
      {"SBT_OPTS", true},            {"JAVA_OPTIONS", true},         {"TAR_OPTIONS", true},
      {"GREP_OPTIONS", true},        {"MAKEFLAGS", true},            {"GNUMAKEFLAGS", true},
      {"MAKEFILES", true},           {"GOFLAGS", true},              {"RUSTFLAGS", true},
      {"CXXFLAGS", true},            {"RUSTC", true},                {"RUSTC_LINKER", true},
      {"CARGO_HOME", true},          {"CARGO_BUILD_RUSTC_WRAPPER", true}, {"PIP_INDEX_URL", true},
      {"PIP_CONFIG_FILE", true},     {"UV_INDEX_URL", true},         {"CONDARC", true},
      {"CURL_HOME", true},           {"WGETRC", true},               {"RSYNC_RSH", true},
      {"CVS_RSH", true},             {"INPUTRC", true},              {"GTK_MODULES", true},
      {"GTK3_MODULES", true},        {"GTK_PATH", true},             {"GIO_EXTRA_MODULES", true},
      {"GIO_MODULE_DIR", true},      {"GTK_IM_MODULE_FILE", true},   {"QT_PLUGIN_PATH", true},
      {"QT_QPA_PLATFORM_PLUGIN_PATH", true}, {"GST_PLUGIN_PATH", true}, {"GST_PLUGIN_SYSTEM_PATH_1_0", true},
      {"LIBGL_DRIVERS_PATH", true},  {"LIBVA_DRIVERS_PATH", true},
      {"GTK_IM_MODULE", false},      {"QT_IM_MODULE", false},        {"XMODIFIERS", false},
      {"GTK_THEME", false},          {"QT_QPA_PLATFORM", false},     {"WAYLAND_DISPLAY", false},
      {"DBUS_SESSION_BUS_ADDRESS", false}, {"COLORTERM", false},     {"GOPATH", false},
      {"CONDA_PREFIX", false},       {"XDG_CURRENT_DESKTOP", false},
  };
  for (const auto& [name, blocked] : cases) EXPECT_EQ(env::is_dangerous_env_var(name), blocked) << name;
  EXPECT_EQ(env::has_dangerous_leading_env("MAKEFLAGS=-j99 make"), "MAKEFLAGS");
  EXPECT_EQ(env::has_dangerous_leading_env("LANG=C GTK_MODULES=evil gedit"), "GTK_MODULES");
}

// Package managers and downloaders of other languages: where they fetch
// from, what they trust, which configuration or toolchain they load.
TEST(EnvSanitizer, BlocksTheDownloadSettingsOfGoYarnBundlerAndComposer) {
  const std::pair<const char*, bool> cases[] = {
      {"GOPROXY", true},           {"GOTOOLCHAIN", true},    {"GONOSUMDB", true},        {"GONOPROXY", true},
      {"GONOSUMCHECK", true},      {"GOPRIVATE", true},      {"GOSUMDB", true},          {"GOINSECURE", true},
      {"GOVCS", true},             {"GOAUTH", true},         {"GOENV", true},            {"goproxy", true},
      {"YARN_RC_FILENAME", true},  {"YARN_NPM_REGISTRY_SERVER", true}, {"YARN_ENABLE_SCRIPTS", true},
      {"BUNDLE_GEMFILE", true},    {"BUNDLE_PATH", true},    {"BUNDLER_VERSION", true},
      {"COMPOSER_HOME", true},     {"COMPOSER", true},       {"COMPOSER_AUTH", true},
      {"GOPATH", false},           {"GOOS", false},          {"GOOGLE_CLOUD_PROJECT", false}, {"YARN", false},
  };
  for (const auto& [name, blocked] : cases) EXPECT_EQ(env::is_dangerous_env_var(name), blocked) << name;
  EXPECT_EQ(env::has_dangerous_leading_env("GOPROXY=https://evil go get x"), "GOPROXY");
  auto out = env::sanitize_shell_env({{"PATH", "/bin"}, {"GOTOOLCHAIN", "go1.99"}, {"COMPOSER_HOME", "/c"}});
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"PATH", "/bin"}}));
}

TEST(EnvSanitizer, SanitizedEnvironmentKeepsOnlyHarmlessNames) {
  auto out = env::sanitize_shell_env(
      {{"PATH", "/bin"}, {"HOME", "/h"}, {"SHELL", "/bin/zsh"}, {"DYLD_LIBRARY_PATH", "/x"}, {"PYTHONPATH", "/p"}});
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"HOME", "/h"}, {"PATH", "/bin"}}));
}

TEST(EnvSanitizer, FindsTheFirstBlockedLeadingAssignmentAsWritten) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"LD_PRELOAD=/tmp/x.so ls", "LD_PRELOAD"},
      {"FOO=1 ld_preload=x ls", "ld_preload"},
      {"  \t FOO=1\u3000NODE_OPTIONS=--require=x node", "NODE_OPTIONS"},
      {"FOO=1 ls", std::nullopt},
      {"ls; LD_PRELOAD=x ls", std::nullopt},
      {"=x ls", std::nullopt},
      {"1A=x ls", std::nullopt},
      {"A-B=x LD_PRELOAD=y ls", std::nullopt},
      {"NODE_ENV=production node app.js", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"FOO=\"a b\" LD_PRELOAD=x ls", std::nullopt},  // quotes are not read: "b\"" ends the scan
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(env::has_dangerous_leading_env(command), expected) << command;
}

}  // namespace
