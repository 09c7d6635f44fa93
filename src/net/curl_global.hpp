#pragma once
// libcurl's process-wide set-up, done once before the first use of libcurl by
// any part of the network layer (its start is not safe to repeat or race).
namespace net {

// Thread-safe; every call after the first returns at once.
void ensure_curl_global();

}  // namespace net
