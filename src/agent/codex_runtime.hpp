#pragma once
// Settings helpers of the local Codex runtime that the configuration uses.
#include <string>
#include <string_view>

namespace agent::codex_runtime {

// The proxy handed to the local Codex child process.
struct LocalCodexProxySettings {
  std::string mode = "auto";
  std::string proxy_url = "http://127.0.0.1:7897";
  std::string no_proxy = "127.0.0.1,localhost";

  bool operator==(const LocalCodexProxySettings&) const = default;
};

// The provider ids that run through the local Codex runtime: "codex",
// "local_codex" and "codex_oauth" (trimmed, any case).
bool is_local_codex_provider(std::string_view provider);
// "managed" for codex_oauth (trimmed, any case), "system" for every other id.
const char* local_codex_auth_mode_for_provider(std::string_view provider);
// "managed" for "managed" (trimmed, any case), "system" for anything else.
std::string normalize_local_codex_auth_mode(std::string_view mode);
// Why a local Codex provider cannot run, in the edition's language: the
// managed sign-in (codex_oauth) is not open yet, or the local runtime is not.
std::string_view local_codex_provider_unavailable_message(std::string_view provider);
// "manual", "disabled", or "auto" for anything else.
std::string normalize_local_codex_proxy_mode(std::string_view mode);

}  // namespace agent::codex_runtime
