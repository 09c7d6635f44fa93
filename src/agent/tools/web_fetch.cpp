#include "agent/tools/web_fetch.hpp"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "agent/approval.hpp"
#include "agent/url_provenance.hpp"
#include "base/unicode_text.hpp"
#include "net/url.hpp"

namespace agent::tools::web_fetch {
namespace {

// `location` read against `base`.
std::optional<std::string> join_url(const std::string& base, const std::string& location) {
  auto joined = net::url::join(base, location);
  if (!joined) return std::nullopt;
  return *joined;
}

std::string port_of(const std::string& url) { return net::url::port_or_default(url).value_or("443"); }

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What is the sender's alone: never sent to another host than the one it
// was written for.
bool stays_with_host(std::string_view name) {
  const auto lower = unicode_text::ascii_lower(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie";
}

}  // namespace

std::string_view reason_phrase(std::uint16_t status) {
  static const std::map<std::uint16_t, std::string_view> kPhrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  return it == kPhrases.end() ? std::string_view("Unknown") : it->second;
}

std::string error_text(const WebError& error, std::string_view send_prefix) {
  if (error.kind == WebError::Kind::Refused) return error.message;
  if (error.kind == WebError::Kind::Body) return "Failed to read response body: " + error.message;
  return std::string(send_prefix) + error.message;
}

std::expected<WebResponse, WebError> fetch(const WebRequest& request, net::HttpClient client,
                                           const url_utils::Resolver& resolve) {
  if (!client.valid()) client = net::get_http_client();
  rt::Clock& clock = request.clock ? *request.clock : rt::default_clock();
  // One limit for the whole exchange, redirects included (the user's time
  // to answer a question on the way not counted).
  auto deadline = clock.now() + request.limit;
  // Sent as it is compared: a host's letter case, a final dot or a named
  // default port is no spelling of the model's that reaches a server.
  if (auto refused = url_utils::validate_url(request.url); !refused) {
    return std::unexpected(WebError{WebError::Kind::Refused, refused.error()});
  }
  std::string url = url_provenance::normal_or_same(request.url);
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  net::HttpHeaders headers = request.headers;
  const types::ToolContext* context = request.context;
  // Whether what goes carries anything of the model's, on the request as it
  // first goes: all but a plain GET of an address in the user's words,
  // also one to a host the user configured, which may send it on.
  bool composed = false;
  if (context != nullptr) {
    approval::Request first{method, url, {}, body};
    for (const auto& h : headers) first.headers.emplace_back(h.name, h.value);
    composed = !approval::carries_only_users_words(*context, first);
  }
  std::string host = url_provenance::origin_key(url).value_or("");
  for (int hop = 0;; ++hop) {
    auto checked = url_utils::validate_url_resolved(url, resolve);
    if (!checked) return std::unexpected(WebError{WebError::Kind::Refused, checked.error()});
    net::HttpRequest http;
    http.method = method;
    http.url = checked->url;
    http.app_headers = false;
    http.follow_redirects = false;
    http.clock = &clock;
    http.stop = request.stop;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    http.timeout = std::max(left, std::chrono::milliseconds(1));
    if (!checked->addresses.empty() && !client.proxy_for(checked->url)) {
      auto address = checked->addresses.front();
      if (address.find(':') != std::string::npos) address = "[" + address + "]";
      auto host = checked->host.find(':') != std::string::npos ? "[" + checked->host + "]" : checked->host;
      auto port = port_of(checked->url);
      http.connect_to = fmt::format("{}:{}:{}:{}", host, port, address, port);
    }
    http.headers.push_back({"User-Agent", std::string(kUserAgent)});
    for (const auto& header : headers) http.headers.push_back(header);
    if (body) http.body = *body;

    WebResponse response;
    bool over = false;
    http.on_body = [&](std::string_view piece) {
      auto room = request.max_body_bytes - response.body.size();
      if (piece.size() > room) {
        response.body.append(piece.substr(0, room));
        over = true;
        return false;  // nothing past the cap is held
      }
      response.body.append(piece);
      return true;
    };
    bool head_arrived = false;
    http.on_head = [&](const net::HttpResponseHead&) { head_arrived = true; };
    auto sent = client.send(http);
    if (!sent) {
      return std::unexpected(
          WebError{head_arrived ? WebError::Kind::Body : WebError::Kind::Send, sent.error().message});
    }
    response.status = sent->status;
    response.headers = sent->headers;
    response.truncated = over;
    response.url = checked->url;
    auto location = sent->header("Location");
    if (is_redirect(sent->status) && location && hop < kMaxRedirects) {
      auto next = join_url(checked->url, *location);
      if (!next) return std::unexpected(WebError{WebError::Kind::Send, "invalid redirect location"});
      if (auto refused = url_utils::validate_url(*next); !refused) {
        return std::unexpected(WebError{WebError::Kind::Refused, refused.error()});
      }
      *next = url_provenance::normal_or_same(*next);
      if (sent->status == 303 || ((sent->status == 301 || sent->status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      const std::string next_host = url_provenance::origin_key(*next).value_or("");
      if (next_host != host) {
        std::erase_if(headers, [](const net::HttpHeader& h) { return stays_with_host(h.name); });
        if (composed && context != nullptr) {
          types::OutsideAction hop_action;
          hop_action.kind = types::ActionKind::HttpRequest;
          hop_action.verb = method;
          hop_action.subject = *next;
          for (const auto& h : headers) hop_action.headers.emplace_back(h.name, h.value);
          hop_action.body = body;
          hop_action.redirected_from = checked->url;
          const auto asked = clock.now();
          if (!approval::allowed_now(*context, request.tool, std::move(hop_action), request.stop)) {
            return std::unexpected(WebError{WebError::Kind::Refused, std::string(approval::kDeclinedText)});
          }
          deadline += clock.now() - asked;
        }
        host = next_host;
      }
      url = *next;
      continue;
    }
    return response;
  }
}

}  // namespace agent::tools::web_fetch
