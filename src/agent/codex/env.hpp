#pragma once
// The environment of a local Codex child: the proxy its own traffic takes,
// the Codex home of the managed sign-in, and a PATH that finds the agent's
// helpers even when the desktop gave the program a short one.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/edition.hpp"
#include "base/result.hpp"
#include "config/network_config.hpp"

namespace agent::codex_runtime {

// The managed sign-in lives under the configuration folder; without one there is nowhere to keep it.
inline constexpr std::string_view kNoSignInFolderText =
    edition::text("朗笺 Codex 授权目录不可用", "The Plinva Codex sign-in folder is not available");

// A child that has not been started yet: its program, arguments and the
// changes to the environment it inherits (a value of nothing removes).
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // applied in order
  std::optional<std::filesystem::path> cwd;
  bool kill_on_drop = false;

  void set_env(std::string name, std::string value) { env.emplace_back(std::move(name), std::move(value)); }
  void remove_env(std::string name) { env.emplace_back(std::move(name), std::nullopt); }
  // The environment the child gets, from `base` ("NAME=value" entries).
  std::vector<std::string> environment(const std::vector<std::string>& base) const;
};

// Reads a variable of the program's own environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

inline constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                  "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

struct LocalCodexProxyEnv {
  std::vector<std::string> remove;
  std::map<std::string, std::string> set;

  static LocalCodexProxyEnv for_proxy_url(std::string_view url, std::string_view no_proxy);
  static LocalCodexProxyEnv removing_all();
  void apply_to_command(ChildCommand& command) const;
  bool operator==(const LocalCodexProxyEnv&) const = default;
};

struct LocalCodexStartEnv {
  LocalCodexProxyEnv proxy_env;
  std::optional<std::filesystem::path> codex_home;
  std::optional<std::filesystem::path> home;
};

// The two local proxies mode "auto" looks for, in order.
std::vector<std::string> default_auto_proxy_candidates();

// The proxy edit and, for "managed", the managed Codex home under
// `base_dir`/codex/managed-home (created owner-only). Mode "auto" tries each
// candidate with a 120 ms connect.
Result<LocalCodexStartEnv> local_codex_start_env(std::string_view auth_mode, const std::filesystem::path& base_dir,
                                                 const config::ai_correction::LocalCodexProxySettings& settings,
                                                 const std::vector<std::string>& auto_candidates =
                                                     default_auto_proxy_candidates());

// Appends `path` unless an equal one (component by component) is listed.
void push_unique_path(std::vector<std::filesystem::path>& paths, const std::filesystem::path& path);
// The child's PATH (~/.local/bin, the system directories, then the
// program's own PATH) and kill-on-drop.
void apply_local_codex_command_env(ChildCommand& command, const EnvLookup& env = process_env());
// The PATH text `apply_local_codex_command_env` gives, or nothing when it
// leaves PATH alone.
std::optional<std::string> local_codex_command_path(const EnvLookup& env);

// Whether a TCP connect to `host_port` ("127.0.0.1:7897") succeeds in time.
bool tcp_connects(std::string_view host_port, int timeout_ms);

}  // namespace agent::codex_runtime
