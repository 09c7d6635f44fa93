#pragma once
// Which certificate authorities the network layer trusts. Every TLS leg (HTTP
// requests, HTTPS proxies, websockets, tunnels) verifies the peer's chain and
// name; there is no way to turn that off, only to name the trusted roots.
#include <optional>
#include <string>

namespace net::tls {

// PEM certificates that replace the system's trust store for every TLS leg;
// none restores the system's store. Thread-safe.
void set_trusted_ca_pem(std::optional<std::string> pem);
std::optional<std::string> trusted_ca_pem();

}  // namespace net::tls
