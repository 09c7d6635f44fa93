#pragma once
// The web requests of the agent's tools (read_file's pages, http_request):
// the address checked over the addresses its host resolves to, the
// connection made to a checked address only, every redirect checked the same
// way, and the body read as a stream of which at most the cap is kept.
//
// The address goes in its normal form (url_provenance), the form it was
// judged in. A redirect is a new request. Under a run's tool context, a
// request that carried something the model chose (an address not written
// whole in the user's words, also one on a host the user configured, a body,
// a header) goes on to another host only once the user allowed that hop too,
// with what would follow it shown; Authorization and cookies never go to
// another host.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/types.hpp"
#include "agent/url_utils.hpp"
#include "net/http_client.hpp"

namespace agent::tools::web_fetch {

inline constexpr std::chrono::milliseconds kRequestLimit{30000};
inline constexpr std::string_view kUserAgent = "Plinva-Agent/1.0";
inline constexpr int kMaxRedirects = 10;

struct WebRequest {
  std::string method = "GET";
  std::string url;
  net::HttpHeaders headers;  // sent after the User-Agent
  std::optional<std::string> body;
  std::size_t max_body_bytes = 0;  // kept of the body; more sets `truncated`
  std::chrono::milliseconds limit = kRequestLimit;
  rt::Clock* clock = nullptr;  // the default clock when null
  std::stop_token stop;
  // The run whose tool sends it (its gate and its known addresses), and the
  // tool's name for the question; null: nothing is asked or learned.
  const types::ToolContext* context = nullptr;
  std::string_view tool;
};

struct WebResponse {
  std::uint16_t status = 0;
  net::HttpHeaders headers;
  std::string body;  // at most max_body_bytes
  bool truncated = false;
  std::string url;  // after redirects
  std::optional<std::string> header(std::string_view name) const { return net::header_value(headers, name); }
};

struct WebError {
  enum class Kind { Refused, Send, Body };
  Kind kind = Kind::Send;
  std::string message;  // a refusal's own text, or the client's error text
};

// The tool's error text: a refusal unchanged, a broken body as "Failed to read
// response body: {}", any other failure after `send_prefix`.
std::string error_text(const WebError& error, std::string_view send_prefix);

// Sends through `client` (the shared client when empty).
std::expected<WebResponse, WebError> fetch(const WebRequest& request, net::HttpClient client = {},
                                           const url_utils::Resolver& resolve = url_utils::system_resolver());

// The standard reason phrase of a status code, "Unknown" for others.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace agent::tools::web_fetch
