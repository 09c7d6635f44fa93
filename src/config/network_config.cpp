#include "config/network_config.hpp"

namespace config {

const record::Record<NetworkSettings>& describe(record::Tag<NetworkSettings>) {
  using S = NetworkSettings;
  static const auto r = [] {
    record::Record<S> r("NetworkSettings");
    r.field("proxy_mode", &S::proxy_mode).omit_if_absent();
    r.field("proxy_url", &S::proxy_url).omit_if_absent();
    r.whole_default();
    return r;
  }();
  return r;
}

}  // namespace config

namespace config::ai_correction {

CodexNetworkSettings CodexNetworkSettings::defaults() {
  return CodexNetworkSettings{"auto", kDefaultCodexProxyUrl, kDefaultCodexNoProxy};
}

const record::Record<CodexNetworkSettings>& describe(record::Tag<CodexNetworkSettings>) {
  using S = CodexNetworkSettings;
  static const auto r = [] {
    record::Record<S> r("CodexNetworkSettings");
    r.field("proxy_mode", &S::proxy_mode).omit_if_absent();
    r.field("proxy_url", &S::proxy_url).omit_if_absent();
    r.field("no_proxy", &S::no_proxy).omit_if_absent();
    r.whole_default();
    return r;
  }();
  return r;
}

}  // namespace config::ai_correction
