#pragma once
// The two proxy records of config.json: `network` (the shared HTTP layer) and
// `ai.codex_network` (the local Codex child process). They are independent
// and accept different mode values; reading never checks the texts.
#include <optional>
#include <string>
#include <string_view>

#include "config/record.hpp"

namespace config {

// `network`: absent as a whole means the automatic mode. Each key is left out
// while absent, so an empty record is written as {}.
struct NetworkSettings {
  std::optional<std::string> proxy_mode;
  std::optional<std::string> proxy_url;

  bool operator==(const NetworkSettings&) const = default;
};

const record::Record<NetworkSettings>& describe(record::Tag<NetworkSettings>);

}  // namespace config

namespace config::ai_correction {

// Proxy the local Codex child process is given when a configuration does not
// name one: a local HTTP proxy at the usual port.
inline constexpr const char* kDefaultCodexProxyUrl = "http://127.0.0.1:7897";
inline constexpr const char* kDefaultCodexNoProxy = "127.0.0.1,localhost";

// `ai.codex_network`: every key left out while absent.
struct CodexNetworkSettings {
  std::optional<std::string> proxy_mode;
  std::optional<std::string> proxy_url;
  std::optional<std::string> no_proxy;

  bool operator==(const CodexNetworkSettings&) const = default;

  // Mode "auto", the local proxy and the loopback hosts.
  static CodexNetworkSettings defaults();
};

const record::Record<CodexNetworkSettings>& describe(record::Tag<CodexNetworkSettings>);

// The proxy handed to the local Codex child process, settled from
// `ai.codex_network`.
struct LocalCodexProxySettings {
  std::string mode = "auto";
  std::string proxy_url = kDefaultCodexProxyUrl;
  std::string no_proxy = kDefaultCodexNoProxy;

  bool operator==(const LocalCodexProxySettings&) const = default;
};

// "manual", "disabled", or "auto" for anything else (trimmed, any case).
std::string normalize_local_codex_proxy_mode(std::string_view mode);

}  // namespace config::ai_correction
