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
#include <string_view>
#include <utility>
#include <vector>

#include "asr/cloud/client_common.hpp"
#include "asr/speech_failure.hpp"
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
// The failure of a failed `send`: a time-out sentence (its "{}" filled with
// `detail`) as TimedOut, a proxy's refusal of its tunnel in the proxy's words
// as Network (with no status: the service gave none), a transport sentence
// (filled with the HTTP client's text) as Network, or kStoppedMessage as
// Provider (nothing retries a stop).
std::unexpected<SpeechFailure> failed(const Failure& failure, const FailureTexts& texts, std::string_view detail = {});

// An answer with a status outside 200-299, told by the client's `text`:
// RateLimited for 429, Provider for any other, the status kept either way.
std::unexpected<SpeechFailure> status_failed(std::uint16_t status, std::unexpected<std::string> text);

// The body as JSON; the failure is the HTTP client's decoding message.
Result<nlohmann::json> json_body(const net::HttpResponse& response);

// A finished clip uploaded as multipart/form-data, as the transcription
// interfaces take it: the clip as the part "file", then the text fields in
// their order (a name may repeat).
struct ClipForm {
  std::string audio;
  std::string file_name;
  std::string_view mime_type;  // borrowed for the call
  std::vector<std::pair<std::string, std::string>> fields;
};
// The parts of `form`; fails ("invalid MIME type: …") on a MIME type that is
// not a bare type/subtype, which would otherwise go into the part's head as is.
Result<std::vector<net::MultipartPart>> clip_form_parts(ClipForm form);

// The "text" of a transcription interface's JSON answer, as it is (possibly
// empty); `no_transcript` when the answer has none.
Result<std::string> transcript_text(const net::HttpResponse& response, const MessagePair& no_transcript);

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace asr::cloud::service_request
