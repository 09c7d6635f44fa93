#include "net/curl_api.hpp"

#include <fmt/core.h>

#include <dlfcn.h>
#include <optional>
#include <type_traits>

#include "base/logging.hpp"
#include "rt/mutex.hpp"

namespace net {

namespace {

// Debian's soname of libcurl built with OpenSSL (the one the build links
// against); its ABI has been stable under this name since 2006.
constexpr const char* kCurlLibrary = "libcurl.so.4";

}  // namespace

Result<CurlApi> open_curl_library(const char* name) {
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(fmt::format("the network library is not available ({})", why ? why : name));
  }
  // It stays open for the whole process: its handles outlive any caller.
  CurlApi api;
  bool found = true;
  auto find = [&found, handle](const char* symbol, auto& slot) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, symbol));
    found = found && slot != nullptr;
  };
  find("curl_easy_cleanup", api.easy_cleanup);
  find("curl_easy_getinfo", api.easy_getinfo);
  find("curl_easy_init", api.easy_init);
  find("curl_easy_reset", api.easy_reset);
  find("curl_easy_setopt", api.easy_setopt);
  find("curl_easy_strerror", api.easy_strerror);
  find("curl_free", api.free);
  find("curl_global_init", api.global_init);
  find("curl_mime_addpart", api.mime_addpart);
  find("curl_mime_data", api.mime_data);
  find("curl_mime_filename", api.mime_filename);
  find("curl_mime_free", api.mime_free);
  find("curl_mime_init", api.mime_init);
  find("curl_mime_name", api.mime_name);
  find("curl_mime_type", api.mime_type);
  find("curl_multi_add_handle", api.multi_add_handle);
  find("curl_multi_cleanup", api.multi_cleanup);
  find("curl_multi_info_read", api.multi_info_read);
  find("curl_multi_init", api.multi_init);
  find("curl_multi_perform", api.multi_perform);
  find("curl_multi_poll", api.multi_poll);
  find("curl_multi_remove_handle", api.multi_remove_handle);
  find("curl_multi_strerror", api.multi_strerror);
  find("curl_multi_wakeup", api.multi_wakeup);
  find("curl_slist_append", api.slist_append);
  find("curl_slist_free_all", api.slist_free_all);
  find("curl_url", api.url);
  find("curl_url_cleanup", api.url_cleanup);
  find("curl_url_get", api.url_get);
  find("curl_url_set", api.url_set);
  find("curl_url_strerror", api.url_strerror);
  if (!found) {
    ::dlclose(handle);
    return fail(fmt::format("the network library {} lacks a function this program needs", name));
  }
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return fail(fmt::format("the network library could not start ({})", static_cast<int>(rc)));
  }
  return api;
}

Result<const CurlApi*> curl() {
  // The library is opened once for the process: libcurl's global start may run
  // only once, and its handles outlive any one caller.
  struct Opened {
    rt::Mutex mutex;
    std::optional<Result<CurlApi>> api GUARDED_BY(mutex);
  };
  static Opened library;
  rt::MutexLock lock(library.mutex);
  if (!library.api) {
    library.api = open_curl_library(kCurlLibrary);
    if (*library.api) {
      logging::debug("[Net] Opened libcurl");
    } else {
      logging::error("[Net] {}", library.api->error());
    }
  }
  if (!*library.api) return fail(library.api->error());
  return &**library.api;
}

const CurlApi& opened_curl() { return **curl(); }

}  // namespace net
