#include "agent/codex_runtime.hpp"

#include "base/edition.hpp"

#include "config/text.hpp"

namespace agent::codex_runtime {

bool is_local_codex_provider(std::string_view provider) {
  std::string id = config::text::ascii_lower(config::text::trim(provider));
  return id == "codex" || id == "local_codex" || id == "codex_oauth";
}

const char* local_codex_auth_mode_for_provider(std::string_view provider) {
  return config::text::ascii_lower(config::text::trim(provider)) == "codex_oauth" ? "managed" : "system";
}

std::string normalize_local_codex_auth_mode(std::string_view mode) {
  return config::text::ascii_lower(config::text::trim(mode)) == "managed" ? "managed" : "system";
}

std::string_view local_codex_provider_unavailable_message(std::string_view provider) {
  if (config::text::ascii_lower(config::text::trim(provider)) == "codex_oauth") {
    return edition::text("Codex 授权尚未开放", "Codex authorization is not available yet");
  }
  return edition::text("本地 Codex Runtime 尚未开放", "The local Codex runtime is not available yet");
}

std::string normalize_local_codex_proxy_mode(std::string_view mode) {
  std::string m = config::text::ascii_lower(config::text::trim(mode));
  if (m == "manual" || m == "disabled") return m;
  return "auto";
}

}  // namespace agent::codex_runtime
