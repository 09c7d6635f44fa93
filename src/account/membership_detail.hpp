#pragma once
// What the sources of `membership_commands` share and nobody else uses: the
// request URL, sending through the shared client with the one transport
// retry, reading reply records, and the texts of statuses and errors.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/logging.hpp"
#include "base/result.hpp"
#include "config/record.hpp"
#include "net/http_client.hpp"

namespace membership_commands::detail {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kRequestTimeout = 15s;
inline constexpr std::chrono::milliseconds kPollTimeout = 10s;

// A request with the headers given, sent through the shared client as it is
// at the moment of the call.
net::HttpResult send(std::string method, std::string url, net::HttpHeaders headers, std::string body,
                            std::chrono::milliseconds timeout);
// The same through `network`'s client.
net::HttpResult send(const net::Network& network, std::string method, std::string url, net::HttpHeaders headers,
                     std::string body, std::chrono::milliseconds timeout);

struct Sent {
  net::HttpResult result;
  // The failure (if any) is the second attempt's.
  bool retried = false;
};
// Calls `attempt`; after a transport error the HTTP layer calls retryable it
// refreshes the shared client, logs the retry under `tag` and calls
// `attempt` once more, at once.
Sent send_with_retry(std::string_view tag, const std::function<net::HttpResult()>& attempt);

// "503 Service Unavailable".
std::string status_text(const net::HttpResponse& response);
bool is_success(const net::HttpResponse& response);

// A log line from a template of the tables of texts ("... {}").
template <class... A>
void log_line(logging::Level level, std::string_view templ, A&&... args) {
  if (logging::enabled(level)) logging::write(level, fmt::format(fmt::runtime(templ), std::forward<A>(args)...));
}

// A reply record from its body text.
template <class T>
Result<T> parse(std::string_view body) {
  return config::record::from_text<T>(body);
}

}  // namespace membership_commands::detail
