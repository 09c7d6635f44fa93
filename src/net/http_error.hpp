#pragma once
// A failure of the HTTP client, apart from the client itself, so the texts of
// failures (`http_errors`) can name it without the client's header, which
// classifies its failures with those texts.
#include <cstdint>
#include <optional>
#include <string>

namespace net {

// A failure of the HTTP client itself (no HTTP answer, or a broken body). The
// message never holds the request URL or proxy credentials.
struct HttpError {
  enum class Kind {
    Builder,    // the request or the client could not be made
    Connect,    // resolving, connecting, TLS or proxy set-up failed
    Timeout,    // a time limit passed
    Request,    // sending the request failed
    Body,       // the answer's body broke off
    Cancelled,  // the caller's stop token
    Redirect,   // a redirect to an address of a scheme the client does not follow
  };
  Kind kind = Kind::Request;
  std::string message;
  // Redirect only: the refused address's scheme, lower-cased, or "(none)".
  // The address itself often carries an access token and is not kept.
  std::string redirect_scheme{};
  // Request or Body: the connection broke under the exchange (a reset, a
  // closed connection, a failed send or receive), often a stale one a fresh
  // client does not meet again.
  bool broken_connection = false;
  // Connect only: the proxy answered the tunnel's CONNECT with this status
  // instead of opening it. The proxy's refusal, not the service's answer.
  std::optional<std::uint16_t> proxy_refused{};

  bool is_timeout() const { return kind == Kind::Timeout; }
  bool is_connect() const { return kind == Kind::Connect; }
  bool is_request() const { return kind == Kind::Request; }
};

}  // namespace net
