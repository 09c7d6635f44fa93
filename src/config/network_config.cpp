#include "config/network_config.hpp"

#include "config/text.hpp"

namespace config {

const record::Record<NetworkSettings>& describe(record::Tag<NetworkSettings>) {
  using S = NetworkSettings;
  return record::described<S>("NetworkSettings", [](auto& r) {
    r.field("proxy_mode", &S::proxy_mode).omit_if_absent();
    r.field("proxy_url", &S::proxy_url).omit_if_absent();
    r.whole_default();
  });
}

}  // namespace config

namespace config::ai_correction {

std::string normalize_local_codex_proxy_mode(std::string_view mode) {
  std::string m = text::ascii_lower(text::trim(mode));
  if (m == "manual" || m == "disabled") return m;
  return "auto";
}

CodexNetworkSettings CodexNetworkSettings::defaults() {
  return CodexNetworkSettings{"auto", kDefaultCodexProxyUrl, kDefaultCodexNoProxy};
}

const record::Record<CodexNetworkSettings>& describe(record::Tag<CodexNetworkSettings>) {
  using S = CodexNetworkSettings;
  return record::described<S>("CodexNetworkSettings", [](auto& r) {
    r.field("proxy_mode", &S::proxy_mode).omit_if_absent();
    r.field("proxy_url", &S::proxy_url).omit_if_absent();
    r.field("no_proxy", &S::no_proxy).omit_if_absent();
    r.whole_default();
  });
}

}  // namespace config::ai_correction
