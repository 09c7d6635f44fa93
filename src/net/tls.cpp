#include "net/tls.hpp"

#include "rt/mutex.hpp"


namespace net::tls {

namespace {
rt::Mutex g_mutex;
std::optional<std::string>& slot() REQUIRES(g_mutex) {
  static std::optional<std::string> pem;
  return pem;
}
}  // namespace

void set_trusted_ca_pem(std::optional<std::string> pem) {
  rt::MutexLock lock(g_mutex);
  slot() = std::move(pem);
}

std::optional<std::string> trusted_ca_pem() {
  rt::MutexLock lock(g_mutex);
  return slot();
}

}  // namespace net::tls
