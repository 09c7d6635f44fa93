#include "net/curl_global.hpp"

#include <curl/curl.h>

#include <mutex>

namespace net {

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace net
