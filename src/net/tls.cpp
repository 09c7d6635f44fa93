#include "net/tls.hpp"

#include <mutex>

namespace net::tls {

namespace {
std::mutex g_mutex;
std::optional<std::string>& slot() {
  static std::optional<std::string> pem;
  return pem;
}
}  // namespace

void set_trusted_ca_pem(std::optional<std::string> pem) {
  std::lock_guard lock(g_mutex);
  slot() = std::move(pem);
}

std::optional<std::string> trusted_ca_pem() {
  std::lock_guard lock(g_mutex);
  return slot();
}

}  // namespace net::tls
