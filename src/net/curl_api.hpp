#pragma once
// libcurl, opened on first use: linked at load, it and the libraries it
// brings (HTTP/2, SSH, LDAP, IDN, ...) made every start-up pay for symbol
// lookups before the program had sent anything. Only the network layer's own
// .cpp files include this (it brings libcurl's header).
#include <curl/curl.h>

#include "base/result.hpp"

namespace net {

// The functions of libcurl the tree calls. The variadic ones (`easy_setopt`)
// keep their variadic type: each call passes the value in the type the option
// takes (long, pointer, curl_off_t), as with libcurl linked.
struct CurlApi {
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_mime_addpart) mime_addpart = nullptr;
  decltype(&curl_mime_data) mime_data = nullptr;
  decltype(&curl_mime_filename) mime_filename = nullptr;
  decltype(&curl_mime_free) mime_free = nullptr;
  decltype(&curl_mime_init) mime_init = nullptr;
  decltype(&curl_mime_name) mime_name = nullptr;
  decltype(&curl_mime_type) mime_type = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_strerror) multi_strerror = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
};

// libcurl, opened and started (its process-wide set-up, which is not safe to
// repeat or race) by the first call; thread-safe. The error, the same for
// every call, says the library is missing or lacks a function.
Result<const CurlApi*> curl();

// Opens the library file `name` and starts it; what curl() does once, apart
// so that a missing or foreign library can be tried.
Result<CurlApi> open_curl_library(const char* name);

// The same as curl(), for callers that hold a libcurl handle already (so the library
// is open): never null there.
const CurlApi& opened_curl();

}  // namespace net
