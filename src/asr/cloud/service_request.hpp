#pragma once
// One HTTP request of a request-based speech service: sent once on the shared
// HTTP client, never redirected (the key stays with the host it was meant
// for), the head within one limit and the body within another counted from
// the head, and an error status answered without reading the body.
#include <chrono>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "asr/cloud/client_common.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace asr::cloud::service_request {

struct Limits {
  std::chrono::milliseconds head;
  std::chrono::milliseconds body;  // counted from the head
  // How much of an error status's body is read (for the service's own
  // message); none by default.
  std::size_t error_body_bytes = 0;
};

struct Failure {
  enum class Kind {
    HeadTimeout,  // no answer head within the limit
    BodyTimeout,  // the body did not end within its limit
    Stopped,      // the caller's stop token
    Transport,    // no answer, or a broken body: `error` says what
  };
  Kind kind = Kind::Transport;
  net::HttpError error;
};

// Sends `request` (its limits, redirect and error-body settings are set here).
// A status outside 200-299 is an answer, not a failure; its body is empty, or
// its first `Limits::error_body_bytes`.
std::expected<net::HttpResponse, Failure> send(const net::Network& network, net::HttpRequest request,
                                               const Limits& limits);

// A service's sentences for the failures of `send`.
struct FailureTexts {
  MessagePair head_timeout;
  MessagePair body_timeout;
  std::optional<MessagePair> transport;  // none: the HTTP client's own text
};
// The error of a failed `send`: a time-out or transport sentence (its "{}"
// filled with `detail`, or with the HTTP client's text for a transport
// failure), or kStoppedMessage.
std::unexpected<std::string> failed(const Failure& failure, const FailureTexts& texts, std::string_view detail = {});

// The body as JSON; the failure is the HTTP client's decoding message.
Result<nlohmann::json> json_body(const net::HttpResponse& response);

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace asr::cloud::service_request
